// Soak: a stream of 1000 frames per second of a 100-joint skeleton, paced by
// a monotonic clock, with sampling on and a sample drawn at every frame. No
// frame may be lost or reordered, and the heap in use must stay flat once the
// sampler is full.
//
// It runs for VORX_SOAK_SECONDS seconds (default 10); the full run is
// VORX_SOAK_SECONDS=60. When the client is slower than the stream (under
// valgrind, say) the frames are sent as fast as it takes them: the number of
// frames is fixed, only the pace gives way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Nk/except.h"
#include "heapcount.h"
#include "robust_support.h"
#include "support/loopback.h"

namespace {

using vorxtest::Bytes;
using vorxtest::Log;

int soakSeconds()
{
    const char* const text = std::getenv("VORX_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 10;
    return seconds > 0 ? seconds : 10;
}

TEST(Soak, ThousandFramesPerSecondOfAHundredJoints)
{
    typedef std::chrono::steady_clock Clock;
    const int rate = 1000;
    const int n_frames = soakSeconds() * rate;
    const VORXClass::AnimationData skeleton = vorxtest::chainSkeleton(100);
    ASSERT_EQ(skeleton.n_channels, 303);

    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    Log log;
    vorxtest::Recorder client(&log);
    client.log_frames = false;
    client.setSamplingEnabled(true);

    int next_frame = 0;
    int n_out_of_order = 0;
    client.on_frame = [&](int frame) {
        if (frame != next_frame) ++n_out_of_order;
        next_frame = frame + 1;
    };

    vorxtest::resetHeapPeak();
    ASSERT_TRUE(client.connectTo(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.sendHeader() && server.sendPacket(Bytes{'1'}) &&
                server.sendPacket(vorxtest::animationBody(skeleton)) &&
                server.sendPacket(Bytes{'b'}));
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return client.isStreaming(); }));
    ASSERT_EQ(log, (Log{"established", "on-line", "skeleton 100 303", "streaming"}));

    // Once the sampler holds its five frames and every buffer on the frame's
    // path has been through a few rounds, the heap must not grow any more.
    const int warm_up = n_frames / 10;
    std::size_t warm_heap = 0;
    std::size_t largest_after_warm_up = 0;
    std::vector<float> values(static_cast<std::size_t>(skeleton.n_channels));
    const Clock::time_point start = Clock::now();
    for (int f = 0; f < n_frames; ++f) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * f / rate));
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = float((f + int(i)) % 360) - 180.0f;
        }
        const VORXClass::Timecode timecode((f / 108000) % 24, (f / 1800) % 60, (f / 30) % 60,
                                           f % 30);
        ASSERT_TRUE(server.connection().sendFramePacket(f, values, timecode) && server.flushAll())
            << "frame " << f;
        // Everything that has arrived, as an application's loop would.
        while (client.checkForEvent()) {
        }
        if (f == warm_up) {
            warm_heap = vorxtest::heapInUse();
        } else if (f > warm_up) {
            const std::size_t now = vorxtest::heapInUse();
            if (now > largest_after_warm_up) largest_after_warm_up = now;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return next_frame == n_frames; }));
    const std::size_t end_heap = vorxtest::heapInUse();

    EXPECT_EQ(n_out_of_order, 0);
    EXPECT_EQ(next_frame, n_frames) << "frames lost";
    EXPECT_EQ(client.bad_samples, 0);
    EXPECT_EQ(log.size(), 4u) << log.back();
    EXPECT_FALSE(NkErrorOccurred());
    // Flat: what one frame's values and one sample take, at most, above the
    // level after the warm-up, and nothing kept at the end.
    EXPECT_LE(largest_after_warm_up, warm_heap + 8 * 4 * 303 + 4096);
    EXPECT_LE(end_heap, warm_heap + 4096);

    std::printf("soak: %d frames of %d channels in %.1f s, none lost or reordered\n", n_frames,
                skeleton.n_channels, seconds);
    if (vorxtest::heapCounted()) {
        std::printf(
            "soak: heap in use %zu bytes after the warm-up, %zu at the end, peak %zu "
            "since connecting\n",
            warm_heap, end_heap, vorxtest::heapPeak());
    } else {
        std::printf("soak: heap not counted here (valgrind's own allocator)\n");
    }
    RecordProperty("frames", n_frames);
    RecordProperty("peak_heap_bytes", static_cast<int>(vorxtest::heapPeak()));
    client.disconnect();
}

}  // namespace
