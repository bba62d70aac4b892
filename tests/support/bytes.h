// Byte-level helpers for tests of the wire encoding.
#pragma once

#include <cstring>
#include <string>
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

// Appends fields in wire encoding, to write bodies by hand (what no builder
// of the protocol makes, malformed ones above all).
struct Body
{
    Body& u8(int v)
    {
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Body& u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
    Body& i32(unsigned int v)
    {
        return u8(v >> 24).u8((v >> 16) & 0xFF).u8((v >> 8) & 0xFF).u8(v & 0xFF);
    }
    Body& f32(float f)
    {
        unsigned int u;
        std::memcpy(&u, &f, sizeof u);
        return i32(u);
    }
    Body& str(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return u8(0);
    }
    Body& raw(const Bytes& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A joint record: its length field, then what follows it.
    Body& record(const Body& contents)
    {
        return u16(static_cast<int>(contents.bytes.size())).raw(contents.bytes);
    }

    Bytes bytes;
};

// The contents of a joint record, transforms given as (type, axis, channel)
// characters, base translation and rotation 0 to 5.
inline Body recordContents(const std::string& name, const std::string& order,
                           const std::vector<std::string>& transforms, const std::string& parent)
{
    Body b;
    b.str(name);
    for (char c : order) {
        b.u8(c);
    }
    b.u16(static_cast<int>(transforms.size()));
    for (const std::string& t : transforms) {
        b.u8(t[0]).u8(t[1]).u16(t[2]);
    }
    for (int i = 0; i < 6; ++i) {
        b.f32(static_cast<float>(i));
    }
    return b.str(parent);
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
