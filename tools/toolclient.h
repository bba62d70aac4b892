// What vorx-monitor and vorx-record share: stop signals, a bounded connect,
// and the names and texts they print.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "vorxsdkclient.h"
#include "text.h"

namespace vorxtools {

// The exit codes vorx-monitor and vorx-record share.
enum ClientToolExitCode
{
    kExitOk = 0,
    kExitUsage = 1,
    kExitCannotConnect = 2,
    kExitConnectionLost = 3,
};

// Set by SIGINT and SIGTERM once installStopSignals() has run.
extern volatile std::sig_atomic_t g_stop_requested;

// SIGINT and SIGTERM set g_stop_requested. The handlers restart interrupted
// system calls, so a read in progress in the client library is not cut
// short. SIGPIPE is ignored.
void installStopSignals();

// client.connectTo(host), given at most the seconds to succeed (the connect
// itself has no time limit of its own). False when it failed; the client has
// reported why through its errorOccurred hook, or *timed_out is set.
bool connectWithin(vorx::Client& client, const char* host, double seconds, bool* timed_out);

typedef std::chrono::steady_clock Clock;

inline double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// The main loop of a client tool. Each round handles what has arrived (at
// most 1000 events, none once done() holds), then calls round(now), and
// sleeps 1 ms when nothing came. Runs until a stop signal, seconds after start
// (0: no limit), done() (may be empty) or the end of the connection. True
// when the connection ended (the client is no longer active), false when the
// tool stopped first.
bool runEventLoop(vorx::Client& client, Clock::time_point start, double seconds,
                  const std::function<bool()>& done,
                  const std::function<void(Clock::time_point)>& round);

// "HH:MM:SS:FF", or "--:--:--:--" for a frame without timecode.
std::string timecodeText(const vorx::Timecode& timecode);

// For each channel number, "joint.Xrotation" after the first transform that
// names it, or "channelN" when none does.
std::vector<std::string> channelNames(const vorx::SkeletonData& skeleton);

// The text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace vorxtools
