/*
 * Gives the command-line clients their common frame: catching stop requests, connecting within a
 * time limit, looping over events, and turning received data into text. A tool calls
 * installStopSignals() first, then connectWithin(), then runEventLoop(), which returns the reason
 * it ended. The text functions keep no state and can be called at any point.
 */
#include "toolclient.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Nk/socket_c.h"
#include "bvh.h"

namespace vorxtools {

namespace {

// Carries the arguments of connectWithin() through the void pointer of NkCallCutShort. It holds
// references and a bare pointer, so it is valid only while that call runs.
struct ConnectCall
{
    vorx::Client& client;
    const char* host;
    const std::function<int(bool)>& cut_short;
};

bool connectCall(void* context)
{
    ConnectCall& c = *static_cast<ConnectCall*>(context);
    return c.client.connectTo(c.host);
}

int connectCutShortCall(void* context, bool timed_out)
{
    return static_cast<ConnectCall*>(context)->cut_short(timed_out);
}

}  // namespace

void writeOutputAsIs()
{
    NkStandardStreamsAsIs();
}

bool stopRequested()
{
    return NkStopRequested() != NkStopNone;
}

void installStopSignals()
{
    NkStopRequestsCatch(NkStopBetweenCalls);
}

const char* stopSignalName()
{
    return NkStopRequestName(NkStopRequested());
}

bool connectWithin(vorx::Client& client, const char* host, double seconds, bool* timed_out,
                   const std::function<int(bool timed_out)>& cut_short)
{
    ConnectCall call{client, host, cut_short};
    return NkCallCutShort(seconds, connectCall, connectCutShortCall, &call, timed_out);
}

LoopEnd runEventLoop(vorx::Client& client, const LoopLimits& limits,
                     const std::function<bool()>& established, const std::function<bool()>& done,
                     const std::function<void(Clock::time_point)>& round)
{
    const auto finished = [&] { return done && done(); };
    for (;;) {
        // The order of the checks decides which reason is given when several hold: a stop request
        // wins over done(), and a reached time limit over a closed connection.
        if (stopRequested()) return LoopEnd::Stopped;
        if (finished()) return LoopEnd::Done;
        const Clock::time_point now = Clock::now();
        if (limits.seconds > 0.0 && secondsBetween(limits.start, now) >= limits.seconds)
            return LoopEnd::TimeUp;
        if (!client.isActive()) return LoopEnd::Closed;
        if (!established() && secondsBetween(limits.connected, now) >= limits.header_seconds)
            return LoopEnd::NoHeader;
        int n = 0;
        while (n < 1000 && !finished() && client.isActive() && client.checkForEvent()) ++n;
        // Runs even when the connection ended while events were being handled, so the tool can
        // deal with the last ones before the next pass returns Closed.
        round(Clock::now());
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool connectCutShort()
{
    return NkCallWasCutShort();
}

std::string secondsText(double seconds)
{
    char text[32];
    // Without a precision, to_chars writes the shortest digits that read back as the same value,
    // and ignores the locale, so the decimal sign is a point.
    const auto r = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    return std::string(text, r.ptr);
}

std::string timecodeText(const vorx::Timecode& t)
{
    // Hours of 255 mark a frame that has no timecode.
    if (t.hours == 255) return "--:--:--:--";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", t.hours, t.minutes, t.seconds,
                  t.frames);
    return text;
}

std::vector<std::string> channelNames(const vorx::SkeletonData& skeleton)
{
    // A negative count from the received skeleton is taken as 0, since the cast below would turn
    // it into a huge size.
    const int n = skeleton.channel_count > 0 ? skeleton.channel_count : 0;
    std::vector<std::string> names(static_cast<std::size_t>(n));
    for (const vorx::JointData& joint : skeleton.joints) {
        for (const vorx::Transform& t : joint.transforms) {
            const int c = t.channel_number;
            // Channel numbers come from the received data, so they are checked before use as an
            // index. A name already set is kept, so the first transform wins.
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
