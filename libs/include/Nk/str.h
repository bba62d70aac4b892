// NkStr: the library's string. It has a null state distinct from the empty
// string, and copies share one reference-counted text buffer; a string gets a
// buffer of its own just before it is changed.
#pragma once

#include <cstddef>
#include <iosfwd>

class NkStr
{
public:
    // The null string.
    NkStr() noexcept : _rep_ptr(nullptr) {}
    // The null string when text is a null pointer, else a copy of text.
    NkStr(const char* text);  // NOLINT: implicit on purpose, like std::string
    // The null string when text is a null pointer, else a copy of its first
    // length characters (which text must hold).
    NkStr(const char* text, std::size_t length);
    NkStr(const NkStr& other) noexcept;
    NkStr(NkStr&& other) noexcept;
    NkStr& operator=(const NkStr& other) noexcept;
    NkStr& operator=(NkStr&& other) noexcept;
    NkStr& operator=(const char* text);
    ~NkStr();

    // True for the null string, false for any other (the empty one included).
    bool isNull() const { return _rep_ptr == nullptr; }
    // True for the empty string and for the null string.
    bool isEmpty() const { return length() == 0; }
    // The number of characters; 0 for the null string.
    std::size_t length() const;
    // The NUL-terminated text, valid while this string lives unchanged.
    // Requires a non-null string.
    const char* text() const;

    // Appends text (a null pointer appends nothing). The result is never null.
    NkStr& append(const char* text);
    NkStr& append(const NkStr& other);
    NkStr& operator+=(const char* text) { return append(text); }
    NkStr& operator+=(const NkStr& other) { return append(other); }

    // Replaces every occurrence of from, scanning left to right without
    // rescanning replaced text, and returns how many were replaced. An empty
    // or null pattern replaces nothing; a null string stays null.
    std::size_t replaceAll(const char* from, const char* to);

    // True when both strings use the same buffer (a copy not changed since).
    bool sharesBufferWith(const NkStr& other) const
    {
        return _rep_ptr != nullptr && _rep_ptr == other._rep_ptr;
    }

private:
    struct Rep;

    void _release() noexcept;
    // Makes this string the only user of a buffer; a new buffer gets room for
    // capacity characters.
    void _makeUnique(std::size_t capacity);
    void _appendChars(const char* text, std::size_t n);

    Rep* _rep_ptr;
};

// Two null strings are equal; a null string equals no other string.
bool operator==(const NkStr& a, const NkStr& b);
bool operator==(const NkStr& a, const char* b);
inline bool operator==(const char* a, const NkStr& b)
{
    return b == a;
}
inline bool operator!=(const NkStr& a, const NkStr& b)
{
    return !(a == b);
}
inline bool operator!=(const NkStr& a, const char* b)
{
    return !(a == b);
}
inline bool operator!=(const char* a, const NkStr& b)
{
    return !(b == a);
}

// Concatenation; the result is never null.
NkStr operator+(const NkStr& a, const NkStr& b);
NkStr operator+(const NkStr& a, const char* b);
NkStr operator+(const char* a, const NkStr& b);

// Writes the text; the null string writes nothing.
std::ostream& operator<<(std::ostream& os, const NkStr& s);
