// Scalar mathematics of the rotation code. Every trigonometric function and
// square root takes its single-precision argument widened to double and rounds
// the result back to single precision, so results do not depend on which float
// variants the C library provides or how it implements them.
#pragma once

#include <cmath>

inline float NkSin(float x)
{
    return static_cast<float>(std::sin(static_cast<double>(x)));
}

inline float NkCos(float x)
{
    return static_cast<float>(std::cos(static_cast<double>(x)));
}

inline float NkAtan2(float y, float x)
{
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

inline float NkSqrt(float x)
{
    return static_cast<float>(std::sqrt(static_cast<double>(x)));
}
