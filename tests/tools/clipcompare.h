// Comparing two clips bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "bvh.h"

namespace tooltest {

inline std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The same joints, channels and offsets, the same frame time, and the same
// values bit for bit; reports the first value that differs.
inline void expectSameClip(const vorxtools::Bvh& a, const vorxtools::Bvh& b)
{
    ASSERT_EQ(a.joints.size(), b.joints.size());
    for (std::size_t i = 0; i < a.joints.size(); ++i) {
        const auto& x = a.joints[i];
        const auto& y = b.joints[i];
        EXPECT_EQ(x.name, y.name) << i;
        EXPECT_EQ(x.parent, y.parent) << i;
        EXPECT_EQ(x.end_site, y.end_site) << i;
        EXPECT_EQ(x.channels, y.channels) << x.name;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(x.offset[k]), bits(y.offset[k])) << x.name;
    }
    EXPECT_EQ(a.frame_time, b.frame_time);
    ASSERT_EQ(a.n_frames, b.n_frames);
    ASSERT_EQ(a.values.size(), b.values.size());
    std::size_t first = a.values.size();
    for (std::size_t i = 0; i < a.values.size() && first == a.values.size(); ++i) {
        if (bits(a.values[i]) != bits(b.values[i])) first = i;
    }
    const std::size_t n = a.channelCount() > 0 ? std::size_t(a.channelCount()) : 1;
    EXPECT_EQ(first, a.values.size())
        << "first different value: frame " << first / n << ", channel " << first % n;
}

}  // namespace tooltest
