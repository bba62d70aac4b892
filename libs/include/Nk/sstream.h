// NkOSStream: an output stream that collects its text in one heap buffer,
// grown 1024 bytes at a time. Used to build messages that mix text and
// numbers.
#pragma once

#include <ios>
#include <locale>
#include <ostream>
#include <streambuf>

// A write-only stream buffer over one malloc'd buffer. The put area always
// ends at the end of the buffer; reading always gives end-of-file.
class NkSStreamBuf : public std::streambuf
{
public:
    NkSStreamBuf() noexcept : _buffer(nullptr), _size(0) {}
    NkSStreamBuf(const NkSStreamBuf&) = delete;
    NkSStreamBuf& operator=(const NkSStreamBuf&) = delete;
    ~NkSStreamBuf() override;

    // Allocates the first 1024 bytes and opens them for writing. Requires an
    // empty buffer; leaves it empty when the allocation fails.
    void initWrite();
    // NUL-terminates the collected text (without counting the NUL as
    // written) and returns the start of the buffer; valid until the next
    // write or the destruction of the buffer.
    char* text();

    // The capacity in bytes.
    int size() const { return _size; }

protected:
    int_type overflow(int_type c) override;
    int sync() override { return 0; }
    int_type underflow() override { return traits_type::eof(); }

private:
    // Grows the buffer by 1024 bytes, keeping its content and the put
    // position; aborts the process when that is impossible.
    void _grow();

    char* _buffer;
    int _size;
};

// Owns the buffer and attaches it to the stream state.
class NkSStreamBase : virtual public std::basic_ios<char>
{
public:
    NkSStreamBase();
    char* text() { return _buf.text(); }

protected:
    NkSStreamBuf _buf;
};

class NkOSStream : public NkSStreamBase, public std::ostream
{
public:
    // An empty stream with a 1024-byte buffer. Messages are the library's
    // own words, whatever locale the application made global: no digit
    // grouping, no other decimal point (after std::ostream's constructor,
    // which sets the global one).
    NkOSStream() : NkSStreamBase(), std::ostream(&_buf) { imbue(std::locale::classic()); }
    using NkSStreamBase::text;
};
