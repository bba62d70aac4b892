// Runs of big-endian single-precision bit patterns, as frames carry their
// values: decoded four at a time where the processor has the instructions.
#pragma once

#include <cstddef>
#include <cstring>

#include "Nk/compiler.h"
#if NK_SSE2
#include <emmintrin.h>
#endif

// Writes to out the n floats whose bit patterns stand big-endian at in; the
// bit patterns pass unchanged, NaN payloads included.
inline void NkDecodeFloat32s(const unsigned char* in, std::size_t n, float* out)
{
    std::size_t i = 0;
#if NK_SSE2
    for (; i + 4 <= n; i += 4, in += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        // Bytes swapped within each 16-bit half, then the halves swapped.
        x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    }
#endif
    for (; i < n; ++i, in += 4) {
        const unsigned int bits = static_cast<unsigned int>(in[0]) << 24 |
                                  static_cast<unsigned int>(in[1]) << 16 |
                                  static_cast<unsigned int>(in[2]) << 8 | in[3];
        std::memcpy(out + i, &bits, sizeof bits);
    }
}
