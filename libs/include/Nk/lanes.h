// Lanes of floats, ints and doubles for the rotation and trigonometry code,
// in two forms with the same operators: the vector extensions of GCC and
// clang, and plain arrays operated on lane by lane, which any C++ compiler
// builds (Nk/compiler.h chooses). An arithmetic operator is one IEEE operation
// a lane in either form, so the two give the same bits; except that which of
// two NaN operands comes out is up to the compiler's order of the operands,
// in scalar code as in lanes: code that needs a particular NaN selects it.
//
// Comparisons give int lanes with all bits set where they hold. A scalar
// operand stands for a lane set to it.
#pragma once

#include <cmath>
#include <cstring>

#include "Nk/compiler.h"

#if NK_VECTOR_LANES && NK_SSE2
#include <emmintrin.h>
#endif

// The plain form, defined in every build so that its test can compare it
// with the vector extensions where they exist.
template <class T, int N>
struct NkLaneArray
{
    T lane[N];
    NK_ALWAYS_INLINE T operator[](int l) const { return lane[l]; }
    NK_ALWAYS_INLINE T& operator[](int l) { return lane[l]; }
};

// A scalar operand takes the lanes' type (an enumerator or a literal of
// another type converts as in scalar code).
template <class T>
struct NkLaneScalar
{
    typedef T type;
};

// The bits of v as lanes of type To, of the same size.
template <class To, class T, int N>
NK_ALWAYS_INLINE To NkBitCast(NkLaneArray<T, N> v)
{
    static_assert(sizeof(To) == sizeof(v), "lanes of the same size");
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

#define NK_LANE_ARITHMETIC(op)                                                                    \
    template <class T, int N>                                                                     \
    NK_ALWAYS_INLINE NkLaneArray<T, N> operator op(NkLaneArray<T, N> a, NkLaneArray<T, N> b)      \
    {                                                                                             \
        for (int l = 0; l < N; ++l) a.lane[l] = static_cast<T>(a.lane[l] op b.lane[l]);           \
        return a;                                                                                 \
    }                                                                                             \
    template <class T, int N>                                                                     \
    NK_ALWAYS_INLINE NkLaneArray<T, N> operator op(NkLaneArray<T, N> a,                           \
                                                   typename NkLaneScalar<T>::type b)              \
    {                                                                                             \
        for (int l = 0; l < N; ++l) a.lane[l] = static_cast<T>(a.lane[l] op b);                   \
        return a;                                                                                 \
    }                                                                                             \
    template <class T, int N>                                                                     \
    NK_ALWAYS_INLINE NkLaneArray<T, N> operator op(typename NkLaneScalar<T>::type a,              \
                                                   NkLaneArray<T, N> b)                           \
    {                                                                                             \
        for (int l = 0; l < N; ++l) b.lane[l] = static_cast<T>(a op b.lane[l]);                   \
        return b;                                                                                 \
    }                                                                                             \
    template <class T, int N>                                                                     \
    NK_ALWAYS_INLINE NkLaneArray<T, N>& operator op##=(NkLaneArray<T, N>& a, NkLaneArray<T, N> b) \
    {                                                                                             \
        return a = a op b;                                                                        \
    }

#define NK_LANE_COMPARISON(op)                                                                 \
    template <class T, int N>                                                                  \
    NK_ALWAYS_INLINE NkLaneArray<int, N> operator op(NkLaneArray<T, N> a, NkLaneArray<T, N> b) \
    {                                                                                          \
        NkLaneArray<int, N> m;                                                                 \
        for (int l = 0; l < N; ++l) m.lane[l] = a.lane[l] op b.lane[l] ? -1 : 0;               \
        return m;                                                                              \
    }                                                                                          \
    template <class T, int N>                                                                  \
    NK_ALWAYS_INLINE NkLaneArray<int, N> operator op(NkLaneArray<T, N> a,                      \
                                                     typename NkLaneScalar<T>::type b)         \
    {                                                                                          \
        NkLaneArray<int, N> m;                                                                 \
        for (int l = 0; l < N; ++l) m.lane[l] = a.lane[l] op b ? -1 : 0;                       \
        return m;                                                                              \
    }

NK_LANE_ARITHMETIC(+)
NK_LANE_ARITHMETIC(-)
NK_LANE_ARITHMETIC(*)
NK_LANE_ARITHMETIC(/)
NK_LANE_ARITHMETIC(&)
NK_LANE_ARITHMETIC(|)
NK_LANE_ARITHMETIC(^)
NK_LANE_COMPARISON(==)
NK_LANE_COMPARISON(!=)
NK_LANE_COMPARISON(<)
NK_LANE_COMPARISON(<=)
NK_LANE_COMPARISON(>)
NK_LANE_COMPARISON(>=)

#undef NK_LANE_ARITHMETIC
#undef NK_LANE_COMPARISON

template <class T, int N>
NK_ALWAYS_INLINE NkLaneArray<T, N> operator-(NkLaneArray<T, N> a)
{
    for (int l = 0; l < N; ++l) a.lane[l] = -a.lane[l];
    return a;
}

template <class T, int N>
NK_ALWAYS_INLINE NkLaneArray<T, N> operator~(NkLaneArray<T, N> a)
{
    for (int l = 0; l < N; ++l) a.lane[l] = ~a.lane[l];
    return a;
}

#if NK_VECTOR_LANES

// Passed by value only between always-inlined functions, so the ABI note on
// 32-byte vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float NkF4 __attribute__((vector_size(16)));
typedef int NkI4 __attribute__((vector_size(16)));
typedef float NkF8 __attribute__((vector_size(32)));
typedef int NkI8 __attribute__((vector_size(32)));
typedef double NkD4 __attribute__((vector_size(32)));
typedef long long NkL4 __attribute__((vector_size(32)));

template <class To, class From>
NK_ALWAYS_INLINE To NkBitCast(From v)
{
    return (To)v;
}

// Each lane converted by value (rounded to nearest, or truncated to int).
template <class To, class From>
NK_ALWAYS_INLINE To NkConvert(From v)
{
    return __builtin_convertvector(v, To);
}

#else

typedef NkLaneArray<float, 4> NkF4;
typedef NkLaneArray<int, 4> NkI4;
typedef NkLaneArray<float, 8> NkF8;
typedef NkLaneArray<int, 8> NkI8;

#endif

// a where mask is set, else b: bit by bit, so NaNs pass unchanged.
template <class V, class I>
NK_ALWAYS_INLINE V NkSelect(I mask, V a, V b)
{
    return NkBitCast<V>((NkBitCast<I>(a) & mask) | (NkBitCast<I>(b) & ~mask));
}

// f(double(x)) lane by lane, rounded back to float. f is called with a double,
// or with two in an __m128d; NkSqrtOfDoubles serves both.
NK_ALWAYS_INLINE double NkSqrtOfDoubles(double d)
{
    return std::sqrt(d);
}

template <class V, class G>
NK_ALWAYS_INLINE V NkInDouble(V x, G f)
{
    V out;
    for (int l = 0; l < int(sizeof(V) / sizeof(float)); ++l) {
        out[l] = static_cast<float>(f(static_cast<double>(x[l])));
    }
    return out;
}

#if NK_VECTOR_LANES && NK_SSE2

NK_ALWAYS_INLINE __m128d NkSqrtOfDoubles(__m128d d)
{
    return _mm_sqrt_pd(d);
}

template <class G>
NK_ALWAYS_INLINE NkF4 NkInDouble(NkF4 x, G f)
{
    const __m128 v = (__m128)x;
    const __m128d lo = f(_mm_cvtps_pd(v));
    const __m128d hi = f(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
    return (NkF4)_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

template <class G>
NK_ALWAYS_INLINE NkF8 NkInDouble(NkF8 x, G f)
{
    NkF4 half[2];
    std::memcpy(half, &x, sizeof x);
    half[0] = NkInDouble(half[0], f);
    half[1] = NkInDouble(half[1], f);
    NkF8 out;
    std::memcpy(&out, half, sizeof out);
    return out;
}

#endif
