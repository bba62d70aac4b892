/*
 * Implements a string whose copies share one reference-counted buffer until one of them is
 * changed. A null string holds no buffer and differs from an empty one, which holds a buffer of
 * length zero. Copying and assigning only move pointers and counts, and _release drops a reference
 * and frees the buffer with the last one. Both append overloads pass through _appendChars, which
 * calls _makeUnique first so that other holders never see the change.
 */
#include "Nk/str.h"

#include <cassert>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

// One shared text buffer. No atomic count: the library runs on one thread.
struct NkStr::Rep
{
    explicit Rep(std::string s) : refs(1), text(std::move(s)) {}
    int refs;
    std::string text;
};

NkStr::NkStr(const char* text) : _rep_ptr(text != nullptr ? new Rep(text) : nullptr) {}

NkStr::NkStr(const char* text, std::size_t length)
    : _rep_ptr(text != nullptr ? new Rep(std::string(text, length)) : nullptr)
{
}

NkStr::NkStr(const NkStr& other) noexcept : _rep_ptr(other._rep_ptr)
{
    if (_rep_ptr != nullptr) ++_rep_ptr->refs;
}

NkStr::NkStr(NkStr&& other) noexcept : _rep_ptr(other._rep_ptr)
{
    other._rep_ptr = nullptr;
}

NkStr& NkStr::operator=(const NkStr& other) noexcept
{
    // Take the new reference first, so that assigning a string to itself (or
    // to a copy of itself) never frees the buffer.
    Rep* rep = other._rep_ptr;
    if (rep != nullptr) ++rep->refs;
    _release();
    _rep_ptr = rep;
    return *this;
}

NkStr& NkStr::operator=(NkStr&& other) noexcept
{
    // Without this test, moving a string onto itself would release its buffer and leave it null.
    if (this != &other) {
        _release();
        _rep_ptr = other._rep_ptr;
        other._rep_ptr = nullptr;
    }
    return *this;
}

NkStr& NkStr::operator=(const char* text)
{
    // text may point into this string's own buffer: copy it before releasing.
    Rep* fresh = text != nullptr ? new Rep(text) : nullptr;
    _release();
    _rep_ptr = fresh;
    return *this;
}

NkStr::~NkStr()
{
    _release();
}

void NkStr::_release() noexcept
{
    if (_rep_ptr != nullptr && --_rep_ptr->refs == 0) delete _rep_ptr;
    _rep_ptr = nullptr;
}

std::size_t NkStr::length() const
{
    return _rep_ptr != nullptr ? _rep_ptr->text.size() : 0;
}

const char* NkStr::text() const
{
    assert(_rep_ptr != nullptr && "text() of a null NkStr");
    return _rep_ptr != nullptr ? _rep_ptr->text.c_str() : "";
}

// On return the string has a buffer with a count of 1. For example, with two holders the old count
// falls from 2 to 1 and this string gets a copy. A buffer already unshared is left as it is, and
// capacity is ignored.
void NkStr::_makeUnique(std::size_t capacity)
{
    if (_rep_ptr == nullptr) {
        _rep_ptr = new Rep(std::string());
        _rep_ptr->text.reserve(capacity);
    } else if (_rep_ptr->refs > 1) {
        // The shared buffer stays alive for its other users, so a pointer
        // into it (s.append(copy_of_s.text())) remains valid.
        std::string own;
        own.reserve(capacity);
        own = _rep_ptr->text;
        --_rep_ptr->refs;
        _rep_ptr = new Rep(std::move(own));
    }
}

void NkStr::_appendChars(const char* text, std::size_t n)
{
    _makeUnique(length() + n);
    // std::string::append copes with text lying in its own buffer.
    _rep_ptr->text.append(text, n);
}

// Null text adds nothing, yet a null string still becomes an empty one.
NkStr& NkStr::append(const char* text)
{
    _appendChars(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
    return *this;
}

NkStr& NkStr::append(const NkStr& other)
{
    _appendChars(other.isNull() ? "" : other.text(), other.length());
    return *this;
}

// Scans left to right without overlaps and never searches inserted text again: replacing "aa" with
// "b" in "aaa" gives "ba" and returns 1. A null replacement deletes the matches.
std::size_t NkStr::replaceAll(const char* from, const char* to)
{
    if (_rep_ptr == nullptr || from == nullptr || *from == '\0') return 0;
    const std::string pattern(from);
    const std::string replacement(to != nullptr ? to : "");
    const std::string& old = _rep_ptr->text;

    std::string result;
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t at = old.find(pattern); at != std::string::npos;
         at = old.find(pattern, start)) {
        result.append(old, start, at - start);
        result += replacement;
        start = at + pattern.size();
        ++count;
    }
    if (count == 0) return 0;  // unchanged: keep sharing the buffer
    result.append(old, start, std::string::npos);

    // old refers into the buffer released here, so result must be complete by now.
    _release();
    _rep_ptr = new Rep(std::move(result));
    return count;
}

bool operator==(const NkStr& a, const NkStr& b)
{
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    return a.length() == b.length() && std::memcmp(a.text(), b.text(), a.length()) == 0;
}

// Since strlen stops at the first zero byte, a string holding one inside never equals a C string.
bool operator==(const NkStr& a, const char* b)
{
    if (a.isNull() || b == nullptr) return a.isNull() && b == nullptr;
    return std::strlen(b) == a.length() && std::memcmp(a.text(), b, a.length()) == 0;
}

NkStr operator+(const NkStr& a, const NkStr& b)
{
    // r shares a's buffer only until append gives it its own, so a stays unchanged.
    NkStr r(a);
    r.append(b);
    return r;
}

NkStr operator+(const NkStr& a, const char* b)
{
    NkStr r(a);
    r.append(b);
    return r;
}

NkStr operator+(const char* a, const NkStr& b)
{
    NkStr r(a != nullptr ? a : "");
    r.append(b);
    return r;
}

std::ostream& operator<<(std::ostream& os, const NkStr& s)
{
    if (!s.isNull()) os.write(s.text(), static_cast<std::streamsize>(s.length()));
    return os;
}
