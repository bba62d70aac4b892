// Scalar mathematics of the rotation code. Every trigonometric function and
// square root takes its single-precision argument widened to double and rounds
// the result back to single precision, so results do not depend on which float
// variants the C library provides or how it implements them.
//
// NkSin, NkCos, NkSinCos, NkAtan2 and NkTwiceAtan2 return, bit for bit, what
// the plain formulas float(std::sin(double(x))), float(std::atan2(double(y),
// double(x))) and float(2.0 * std::atan2(double(y), double(x))) give. They get
// there faster (nkmath.cpp): a double-precision approximation whose error is
// far below the gap between a double and the nearest rounding boundary of a
// float, and the C library itself whenever the result lies close to one.
#pragma once

#include <cmath>

float NkSin(float x);
float NkCos(float x);
// Both at the cost of one.
void NkSinCos(float x, float* sin_out, float* cos_out);
float NkAtan2(float y, float x);
// The doubling in double precision, before the rounding.
float NkTwiceAtan2(float y, float x);

inline float NkSqrt(float x)
{
    return static_cast<float>(std::sqrt(static_cast<double>(x)));
}
