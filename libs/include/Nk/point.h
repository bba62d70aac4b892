// NkVector: three single-precision components. Every operation rounds each
// product and sum to single precision, in the order written.
#pragma once

#include <cassert>

#include "Nk/math.h"

struct NkVector
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr NkVector() = default;
    constexpr NkVector(float x_in, float y_in, float z_in) : x(x_in), y(y_in), z(z_in) {}

    float dot(const NkVector& b) const { return x * b.x + y * b.y + z * b.z; }

    NkVector cross(const NkVector& b) const
    {
        return NkVector(y * b.z - b.y * z, z * b.x - b.z * x, x * b.y - b.x * y);
    }

    float length() const { return NkSqrt(x * x + y * y + z * z); }
};

inline NkVector operator+(const NkVector& a, const NkVector& b)
{
    return NkVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

inline NkVector operator*(const NkVector& a, float s)
{
    return NkVector(a.x * s, a.y * s, a.z * s);
}

inline NkVector operator*(float s, const NkVector& a)
{
    return a * s;
}

// A zero divisor is a programming error: callers divide only by a positive length.
inline NkVector operator/(const NkVector& a, float s)
{
    assert(s != 0.0f);
    return NkVector(a.x / s, a.y / s, a.z / s);
}
