// Byte-level helpers for tests of the wire encoding.
#pragma once

#include <cstring>
#include <vector>

#include "Nk/binarybuffer.h"

namespace vorxtest {

typedef std::vector<unsigned char> Bytes;

// The 16-bit big-endian size prefix followed by body.
inline Bytes framed(const Bytes& body)
{
    Bytes out;
    out.reserve(body.size() + 2);
    out.push_back(static_cast<unsigned char>((body.size() >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(body.size() & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The bytes of a buffer, begin() to end().
inline Bytes bytesOf(const NkBinaryBuffer& buffer)
{
    return Bytes(buffer.begin(), buffer.end());
}

// Allocates the empty buffer with exactly these bytes.
inline void fill(NkBinaryBuffer& buffer, const Bytes& bytes)
{
    buffer.alloc(static_cast<int>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(buffer.begin(), bytes.data(), bytes.size());
    }
}

// A float's bit pattern and back, for comparisons that must hold for NaN
// payloads and signed zeros too.
inline unsigned int bitsOf(float f)
{
    unsigned int u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float floatOf(unsigned int u)
{
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

}  // namespace vorxtest
