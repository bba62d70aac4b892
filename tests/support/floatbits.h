// A float and its bits, for tests that compare results bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorxtest {

inline float fromBits(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline std::uint32_t bitsOf(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace vorxtest
