// What vorx-monitor and vorx-record share: stop signals, a bounded connect,
// and the names and texts they print.
#pragma once

#include <chrono>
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
    // vorx-record's 4 and 5 are its own.
    kExitNoHeader = 6,
};

// The connect limit and the wait for the header, unless --connect-timeout.
constexpr double kDefaultConnectSeconds = 10.0;

// Standard output and error pass their bytes on as they are, the same on
// every platform (no "\r" before each "\n" on Windows).
void writeOutputAsIs();

// Whether a stop request has come (SIGINT or SIGTERM; on Windows Ctrl-C,
// Ctrl-Break or the console closing), once installStopSignals() has run.
bool stopRequested();

// Catches the stop requests. A read in progress in the client library is not
// cut short by one (connectWithin cuts its connect short itself). A send to
// a closed peer or a write past a file size limit fails instead of ending
// the program.
void installStopSignals();

// "SIGINT" or "SIGTERM": the request that came (Ctrl-C is SIGINT, Ctrl-Break
// and the console closing SIGTERM).
const char* stopSignalName();

// client.connectTo(host), given at most the seconds to succeed (the connect
// itself has no time limit of its own) and ended by a stop request. False
// when it failed: the client has reported why through its errorOccurred
// hook, or *timed_out is set, or stopRequested(). Where a blocking connect
// cannot be interrupted (Windows), cut_short(timed_out) says why the tool
// stops, from another thread, and the process ends with the exit code it
// returns; it must not touch the client. (A tool built for POSIX alone may
// leave it empty.)
bool connectWithin(vorx::Client& client, const char* host, double seconds, bool* timed_out,
                   const std::function<int(bool timed_out)>& cut_short = nullptr);

// True inside connectWithin once its own time limit or a stop request has cut
// the connect short: the client's "Interrupted system call" report is then
// the tool's own doing, and the tool says what happened instead.
bool connectCutShort();

// A number of seconds, as short as it reads exactly ("10", "0.5", "1000000").
std::string secondsText(double seconds);

typedef std::chrono::steady_clock Clock;

inline double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Why runEventLoop returned.
enum class LoopEnd
{
    Stopped,   // a stop signal
    Done,      // done() held
    TimeUp,    // seconds after start
    Closed,    // the connection ended: the client is no longer active
    NoHeader,  // no header header_seconds after the connect
};

struct LoopLimits
{
    Clock::time_point start;      // the tool's start
    double seconds;               // the tool's run time from start; 0: no limit
    Clock::time_point connected;  // when the connect returned
    double header_seconds;        // the wait for the header from connected
};

// The main loop of a client tool. Each round handles what has arrived (at
// most 1000 events, none once done() holds), then calls round(now), and
// sleeps 1 ms when nothing came. done may be empty; established() tells
// whether the header has arrived.
LoopEnd runEventLoop(vorx::Client& client, const LoopLimits& limits,
                     const std::function<bool()>& established, const std::function<bool()>& done,
                     const std::function<void(Clock::time_point)>& round);

// "HH:MM:SS:FF", or "--:--:--:--" for a frame without timecode.
std::string timecodeText(const vorx::Timecode& timecode);

// For each channel number, "joint.Xrotation" after the first transform that
// names it, or "channelN" when none does.
std::vector<std::string> channelNames(const vorx::SkeletonData& skeleton);

// The text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

// One byte of a JSON string's text, escaped where JSON asks it (and 0x7f and
// above as \u00XX).
void appendJsonByte(std::string* out, unsigned char c);

}  // namespace vorxtools
