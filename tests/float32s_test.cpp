// Runs of big-endian floats decoded four at a time must give the bit patterns
// that byte-by-byte assembly gives, for every length and any bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Nk/float32s.h"

namespace {

TEST(Float32s, EveryLengthAndBitPattern)
{
    std::mt19937 rng(5);
    for (std::size_t n = 0; n <= 13; ++n) {
        std::vector<unsigned char> wire(4 * n + 1);
        for (unsigned char& b : wire) b = static_cast<unsigned char>(rng());
        // Unaligned on purpose: frames put their values after a 5-byte head.
        const unsigned char* in = wire.data() + 1;
        std::vector<float> out(n + 1, 0.0f);
        NkDecodeFloat32s(in, n, out.data());
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t expected = std::uint32_t(in[4 * i]) << 24 |
                                           std::uint32_t(in[4 * i + 1]) << 16 |
                                           std::uint32_t(in[4 * i + 2]) << 8 | in[4 * i + 3];
            std::uint32_t got;
            std::memcpy(&got, &out[i], sizeof got);
            EXPECT_EQ(got, expected) << "length " << n << ", value " << i;
        }
        EXPECT_EQ(out[n], 0.0f) << "written past the end, length " << n;
    }
}

}  // namespace
