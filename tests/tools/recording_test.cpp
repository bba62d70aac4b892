// What vorx-record computes without a server: the estimated frame time.
#include <gtest/gtest.h>

#include "recording.h"

namespace {

using vorxtools::estimateFrameTime;

TEST(FrameTime, WholeRatesAreExactAndOthersStable)
{
    struct Case
    {
        int n_frames;
        double seconds;
        double frame_time;
    };
    const Case cases[] = {
        // 125 frames a second, arriving a little late: exactly 1/125.
        {1000, 8.003, 0.008},
        {1000, 7.997, 0.008},
        // Any whole rate, not only the common ones; low rates too.
        {97, 1.0015, 1.0 / 97},
        {10, 10.02, 1.0},
        {400, 2.0, 1.0 / 200},
        // Between whole rates: four significant digits, the same for a
        // slightly different measurement.
        {25, 10.0, 0.4},
        {25, 10.0004, 0.4},
        {1234, 100.0, 0.08104},
        {1234, 100.001, 0.08104},
        // Nothing to tell it from.
        {0, 1.0, 0.0},
        {10, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_frames) + " frames in " + std::to_string(c.seconds) + " s");
        EXPECT_EQ(estimateFrameTime(5, 5 + c.n_frames, c.seconds), c.frame_time);
    }
}

}  // namespace
