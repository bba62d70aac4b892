#include "Nk/sstream.h"

#include <cassert>
#include <climits>
#include <cstdlib>

#include "Nk/diagnostic.h"

namespace {

// Growth is linear, never doubling: messages are short.
constexpr int kStep = 1024;

[[noreturn]] void abortWith(const char* message)
{
    NkDiagnostic("%s", message);
    std::abort();
}

}  // namespace

NkSStreamBuf::~NkSStreamBuf()
{
    std::free(_buffer);
}

void NkSStreamBuf::initWrite()
{
    assert(_buffer == nullptr && "initWrite on a buffer already set up");
    if (_buffer != nullptr) return;
    _buffer = static_cast<char*>(std::malloc(kStep));
    if (_buffer == nullptr) return;
    _size = kStep;
    setp(_buffer, _buffer + _size);
}

void NkSStreamBuf::_grow()
{
    const std::ptrdiff_t used = pptr() - pbase();
    // Past INT_MAX the capacity no longer fits its int: treat as no memory.
    void* grown = _size <= INT_MAX - kStep ? std::realloc(_buffer, _size + kStep) : nullptr;
    if (grown == nullptr) abortWith("\nUnable to increase stream buffer size, aborting.\n");
    _buffer = static_cast<char*>(grown);
    _size += kStep;
    setp(_buffer, _buffer + _size);
    pbump(static_cast<int>(used));
}

NkSStreamBuf::int_type NkSStreamBuf::overflow(int_type c)
{
    if (_buffer == nullptr) abortWith("\nUnable to allocate stream buffer, aborting.\n");
    const bool is_eof = traits_type::eq_int_type(c, traits_type::eof());
    if (pptr() < epptr()) {
        // Streams call overflow only on a full put area; anything else is a
        // flush-style call with end-of-file.
        assert(is_eof && "overflow with room left");
        if (is_eof) return 0;
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    _grow();
    if (!is_eof) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    // End-of-file here would tell the caller that the call failed.
    return traits_type::not_eof(c);
}

char* NkSStreamBuf::text()
{
    if (_buffer == nullptr) abortWith("\nUnable to allocate stream buffer, aborting.\n");
    if (pptr() == epptr()) _grow();
    *pptr() = '\0';
    return _buffer;
}

NkSStreamBase::NkSStreamBase()
{
    _buf.initWrite();
    init(&_buf);
}
