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
// Beyond |x| = 1024 sin and cos use no C library: the argument is reduced
// exactly and the float nearest the true value returned, which is glibc's
// plain formula, on every platform (other C libraries differ there).
#pragma once

#include <cmath>
#include <cstddef>

float NkSin(float x);
float NkCos(float x);
// Both at the cost of one.
void NkSinCos(float x, float* sin_out, float* cos_out);
float NkAtan2(float y, float x);
// The doubling in double precision, before the rounding.
float NkTwiceAtan2(float y, float x);

// The same functions over n arguments at once, element by element bit for bit
// what the single calls return: in lanes of two or four where the processor
// has them. Outputs must not overlap inputs.
void NkSinCosN(const float* x, std::size_t n, float* sin_out, float* cos_out);
void NkAtan2N(const float* y, const float* x, std::size_t n, float* out);
void NkTwiceAtan2N(const float* y, const float* x, std::size_t n, float* out);

// Whether the functions over n arguments may use four lanes (AVX2) where the
// processor has them, else two; for tests of both. Returns the previous
// setting.
bool NkAllowWideLanes(bool allowed);
// Whether they do now.
bool NkWideLanes();

inline float NkSqrt(float x)
{
    return static_cast<float>(std::sqrt(static_cast<double>(x)));
}
