// A stream's frame time from its frame numbers over time, as a viewer sees
// them arrive.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace vorxtools {

// The frame time is the median of the frame times of short stretches (frame
// numbers and seconds between two readings), so that a stall, or the burst
// of frames after one, moves it no more than any other odd stretch.
class FrameClock
{
public:
    // How many stretches the median is taken over; readings a quarter of a
    // second apart make ten seconds of them.
    static constexpr std::size_t kStretches = 40;
    static constexpr std::size_t kStride = 4;

    // A reading: the newest frame number and when it arrived, in seconds on
    // any steady clock. One with no newer frame is not a stretch.
    void add(int frame, double seconds);
    // Forgets the readings (a new connection, a restarted stream).
    void clear() { _readings.clear(); }
    // Seconds per frame, snapped to a whole rate when near one; 0 until a
    // second of stretches is known.
    double frameTime() const;

private:
    std::deque<std::pair<int, double>> _readings;
};

}  // namespace vorxtools
