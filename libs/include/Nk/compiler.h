// What the libraries take from a compiler beyond standard C++, in one place:
// each has a form for GCC and clang and one that any C++17 compiler builds
// (MSVC). The sockets and the export macros keep their platform differences
// in their own files.
#pragma once

// printf-style format checking of a function's arguments. mingw-w64 builds
// with its C99 printf family (cmake/VorxPlatform.cmake), which GCC calls
// gnu_printf there ("printf" would be msvcrt's, without %zu).
#if defined(__MINGW32__) && defined(__GNUC__) && !defined(__clang__)
#define NK_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(gnu_printf, format_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define NK_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define NK_PRINTF_FORMAT(format_index, first_arg)
#endif

// Always inlined, so that a function built for a wider instruction set
// compiles its callees for that set too.
#if defined(__GNUC__) || defined(__clang__)
#define NK_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define NK_ALWAYS_INLINE __forceinline
#else
#define NK_ALWAYS_INLINE inline
#endif

// SSE2 intrinsics (<emmintrin.h>): GCC and clang say so, MSVC has them on
// x64 and with /arch:SSE2 on x86.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define NK_SSE2 1
#else
#define NK_SSE2 0
#endif

// NK_VECTOR_LANES: the lanes of Nk/lanes.h are the compiler's vector
// extensions (GCC, clang) rather than plain arrays; VORX_PORTABLE_LANES builds
// the arrays anyway, so that the form other compilers get is built and tested
// here too.
//
// NK_WIDE_LANES: there is a second build of the lane code for AVX2, marked
// NK_AVX2_TARGET and chosen at run time where NK_CPU_HAS_AVX2() holds.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(VORX_PORTABLE_LANES)
#define NK_VECTOR_LANES 1
#else
#define NK_VECTOR_LANES 0
#endif

#if NK_VECTOR_LANES && defined(__x86_64__)
#define NK_WIDE_LANES 1
#define NK_AVX2_TARGET __attribute__((target("avx2")))
#define NK_CPU_HAS_AVX2() __builtin_cpu_supports("avx2")
#else
#define NK_WIDE_LANES 0
#endif
