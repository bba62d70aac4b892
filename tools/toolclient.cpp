/*
 * Connects a client within a time limit, runs its event loop until one of several ends is reached,
 * and formats received data as text. The signal handlers set flags that connectWithin and
 * runEventLoop test, and during a connect they also rearm its timer. A stop request is not cleared
 * here, so after one a connect fails without being tried and the loop returns at once. Calling
 * installStopSignals first makes the stop signals reach the loop as flags.
 */
#include "toolclient.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bvh.h"

namespace vorxtools {

volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

volatile std::sig_atomic_t g_alarm = 0;
volatile std::sig_atomic_t g_connecting = 0;
// Armed only while g_connecting.
timer_t g_connect_timer;

void onStop(int signal_number)
{
    g_stop_requested = signal_number;
    if (g_connecting) {
        // The signal may have come just before the connect began, and then
        // did not cut it short: the timer does, soon and again until the
        // connect has returned.
        const struct itimerspec soon = {{0, 20000000}, {0, 1000000}};
        // The first pair is the interval and the second the first expiry: 1 ms from now, then
        // every 20 ms. POSIX allows timer_settime in a signal handler.
        timer_settime(g_connect_timer, 0, &soon, nullptr);
    }
}

void onAlarm(int)
{
    g_alarm = 1;
}

void setHandler(int signal_number, void (*handler)(int), int flags, struct sigaction* previous)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, previous);
}

}  // namespace

void installStopSignals()
{
    setHandler(SIGINT, onStop, SA_RESTART, nullptr);
    setHandler(SIGTERM, onStop, SA_RESTART, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Meaningful only after a stop request: any value but SIGINT, 0 included, gives "SIGTERM".
const char* stopSignalName()
{
    return g_stop_requested == SIGINT ? "SIGINT" : "SIGTERM";
}

bool connectWithin(vorx::Client& client, const char* host, double seconds, bool* timed_out)
{
    *timed_out = false;
    struct sigevent on_expiry;
    std::memset(&on_expiry, 0, sizeof on_expiry);
    on_expiry.sigev_notify = SIGEV_SIGNAL;
    on_expiry.sigev_signo = SIGALRM;
    // Fails before any handler has been replaced, so there is nothing to restore.
    if (timer_create(CLOCK_MONOTONIC, &on_expiry, &g_connect_timer) != 0) {
        std::perror("timer_create");
        return false;
    }
    // Without SA_RESTART the timer and the stop signals cut the blocking
    // connect short.
    struct sigaction previous_alarm, previous_int, previous_term;
    setHandler(SIGALRM, onAlarm, 0, &previous_alarm);
    setHandler(SIGINT, onStop, 0, &previous_int);
    setHandler(SIGTERM, onStop, 0, &previous_term);
    g_alarm = 0;
    // Set only once the timer exists, since from here on onStop may rearm it.
    g_connecting = 1;
    struct itimerspec limit;
    std::memset(&limit, 0, sizeof limit);
    limit.it_value.tv_sec = time_t(seconds);
    limit.it_value.tv_nsec = long((seconds - double(time_t(seconds))) * 1e9);
    // A zero it_value would disarm the timer, so a limit below one nanosecond is raised to 1 ns.
    if (limit.it_value.tv_sec == 0 && limit.it_value.tv_nsec == 0) limit.it_value.tv_nsec = 1;
    timer_settime(g_connect_timer, 0, &limit, nullptr);
    // A stop request that came earlier skips the connect.
    const bool ok = !g_stop_requested && client.connectTo(host);
    // From here on onStop leaves the timer alone, which is about to be deleted.
    g_connecting = 0;
    // An expiry still on its way must not meet the previous handler (by
    // default SIGALRM ends the process): take it first.
    sigset_t alarm_only, previous_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, &previous_mask);
    timer_delete(g_connect_timer);
    const struct timespec no_wait = {0, 0};
    // Takes pending alarms until none is left; with a zero timeout sigtimedwait does not block.
    while (sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
    }
    // The handlers go back while SIGALRM is still blocked, and the mask is restored last.
    sigaction(SIGTERM, &previous_term, nullptr);
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGALRM, &previous_alarm, nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    *timed_out = !ok && g_alarm && !g_stop_requested;
    return ok;
}

// The order of the tests decides which end is reported: a stop request comes before all others,
// and a finished job is Done even if the connection has closed too. done may be empty, but
// established and round must be callable.
LoopEnd runEventLoop(vorx::Client& client, const LoopLimits& limits,
                     const std::function<bool()>& established, const std::function<bool()>& done,
                     const std::function<void(Clock::time_point)>& round)
{
    const auto finished = [&] { return done && done(); };
    for (;;) {
        if (g_stop_requested) return LoopEnd::Stopped;
        if (finished()) return LoopEnd::Done;
        const Clock::time_point now = Clock::now();
        if (limits.seconds > 0.0 && secondsBetween(limits.start, now) >= limits.seconds)
            return LoopEnd::TimeUp;
        if (!client.isActive()) return LoopEnd::Closed;
        if (!established() && secondsBetween(limits.connected, now) >= limits.header_seconds)
            return LoopEnd::NoHeader;
        // At most 1000 events are taken before round and the limits get their turn; the loop
        // sleeps only when there was none.
        int n = 0;
        while (n < 1000 && !finished() && client.isActive() && client.checkForEvent()) ++n;
        round(Clock::now());
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True only while the connect itself is running, as g_connecting is cleared right after it.
bool connectCutShort()
{
    return g_connecting && (g_alarm || g_stop_requested);
}

std::string secondsText(double seconds)
{
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    return std::string(text, r.ptr);
}

std::string timecodeText(const vorx::Timecode& t)
{
    // An hours value of 255 is shown as no timecode.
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
            // Numbers outside the skeleton's count are skipped, and the first transform to claim a
            // channel names it.
            if (c < 0 || c >= n || !names[std::size_t(c)].empty()) continue;
            const int axis = int(vorx::Axis::Value(t.axis));
            const bool rotation =
                vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
            names[std::size_t(c)] =
                printable(joint.name) + "." + bvhChannelName(bvhChannel(rotation, axis));
        }
    }
    // Channels that no transform claimed get their number as a name, such as "channel5", so no
    // name is empty.
    for (int c = 0; c < n; ++c) {
        if (names[std::size_t(c)].empty()) names[std::size_t(c)] = "channel" + std::to_string(c);
    }
    return names;
}

void appendJsonByte(std::string* out, unsigned char c)
{
    switch (c) {
        case '"':
            *out += "\\\"";
            break;
        case '\\':
            *out += "\\\\";
            break;
        case '\n':
            *out += "\\n";
            break;
        case '\r':
            *out += "\\r";
            break;
        case '\t':
            *out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                *out += escaped;
            } else {
                *out += char(c);
            }
    }
}

std::string jsonString(const std::string& text)
{
    // Received text is not known to be UTF-8: bytes above 0x7f are escaped
    // one by one, which keeps the JSON valid.
    std::string out = "\"";
    for (unsigned char c : text) appendJsonByte(&out, c);
    return out + "\"";
}

}  // namespace vorxtools
