#include "toolclient.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bvh.h"

namespace vorxtools {

volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

volatile std::sig_atomic_t g_alarm = 0;

void onStop(int)
{
    g_stop_requested = 1;
}

void onAlarm(int)
{
    g_alarm = 1;
}

}  // namespace

void installStopSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool connectWithin(vorx::Client& client, const char* host, double seconds, bool* timed_out)
{
    // An alarm without SA_RESTART interrupts the blocking connect.
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous);
    g_alarm = 0;
    struct itimerval timer;
    std::memset(&timer, 0, sizeof timer);
    timer.it_value.tv_sec = long(seconds);
    timer.it_value.tv_usec = long((seconds - double(long(seconds))) * 1e6);
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
    const bool ok = client.connectTo(host);
    std::memset(&timer, 0, sizeof timer);
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    *timed_out = !ok && g_alarm;
    return ok;
}

bool runEventLoop(vorx::Client& client, Clock::time_point start, double seconds,
                  const std::function<bool()>& done,
                  const std::function<void(Clock::time_point)>& round)
{
    const auto finished = [&] { return done && done(); };
    for (;;) {
        if (g_stop_requested || finished()) return false;
        if (seconds > 0.0 && secondsBetween(start, Clock::now()) >= seconds) return false;
        if (!client.isActive()) return true;
        int n = 0;
        while (n < 1000 && !finished() && client.isActive() && client.checkForEvent()) ++n;
        round(Clock::now());
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string timecodeText(const vorx::Timecode& t)
{
    if (t.hours == 255) return "--:--:--:--";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", t.hours, t.minutes, t.seconds,
                  t.frames);
    return text;
}

std::vector<std::string> channelNames(const vorx::SkeletonData& skeleton)
{
    const int n = skeleton.channel_count > 0 ? skeleton.channel_count : 0;
    std::vector<std::string> names(static_cast<std::size_t>(n));
    for (const vorx::JointData& joint : skeleton.joints) {
        for (const vorx::Transform& t : joint.transforms) {
            const int c = t.channel_number;
            if (c < 0 || c >= n || !names[std::size_t(c)].empty()) continue;
            const int axis = int(vorx::Axis::Value(t.axis));
            const bool rotation =
                vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
            names[std::size_t(c)] =
                printable(joint.name) + "." + bvhChannelName(bvhChannel(rotation, axis));
        }
    }
    for (int c = 0; c < n; ++c) {
        if (names[std::size_t(c)].empty()) names[std::size_t(c)] = "channel" + std::to_string(c);
    }
    return names;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else if (c >= 0x80) {
                    // Received text is not known to be UTF-8: keep JSON valid.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace vorxtools
