#include "frameclock.h"

#include <algorithm>
#include <vector>

#include "recording.h"

namespace vorxtools {

void FrameClock::add(int frame, double seconds)
{
    if (!_readings.empty()) {
        const std::pair<int, double>& last = _readings.back();
        // A server that restarts its numbering starts a new stretch.
        if (frame < last.first || seconds < last.second)
            _readings.clear();
        else if (frame == last.first)
            return;
    }
    _readings.emplace_back(frame, seconds);
    if (_readings.size() > kStretches + 1) _readings.pop_front();
}

double FrameClock::frameTime() const
{
    if (_readings.size() < 2) return 0.0;
    if (_readings.back().second - _readings.front().second < 1.0) return 0.0;
    // Stretches of kStride readings (about a second) overlap: each is long
    // enough that arrival jitter hardly moves it, and a stall of a second
    // spoils only a few of them.
    const std::size_t stride = std::min(kStride, _readings.size() - 1);
    std::vector<double> times;
    for (std::size_t i = stride; i < _readings.size(); ++i) {
        const int frames = _readings[i].first - _readings[i - stride].first;
        times.push_back((_readings[i].second - _readings[i - stride].second) / frames);
    }
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    const double median = times[times.size() / 2];
    // As a take's file states it: a whole rate when the median is near one.
    const int n = 100000;
    return estimateFrameTime(0, n, median * n);
}

}  // namespace vorxtools
