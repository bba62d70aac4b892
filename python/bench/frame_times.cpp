// The C++ client's side of the Python package's latency figure: connects to
// HOST, takes N frames in a waitForEvent loop and prints each frame's number
// and its arrival in frameReceived (CLOCK_MONOTONIC, ns), one per line.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/quietclient.h"

namespace {

class Timer : public vorxtest::QuietClient
{
public:
    std::vector<std::pair<int, long long>> arrivals;

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        std::fprintf(stderr, "frame_times: %s\n", message.c_str());
    }
    void frameReceived(int frame, const vorx::ChannelValues&, const vorx::Timecode&) override
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        arrivals.emplace_back(frame, now.tv_sec * 1000000000LL + now.tv_nsec);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: frame_times HOST N\n");
        return 2;
    }
    const std::size_t n = std::size_t(std::atol(argv[2]));
    Timer timer;
    timer.arrivals.reserve(n);
    if (!timer.connectTo(argv[1])) return 1;
    while (timer.isActive() && timer.arrivals.size() < n) timer.waitForEvent();
    for (const auto& a : timer.arrivals) std::printf("%d %lld\n", a.first, a.second);
    return timer.arrivals.size() == n ? 0 : 1;
}
