// What the fuzzers share: a check that stops the run with the condition and
// its place, so that a broken promise shows as a finding like a crash does.
// The line goes to the sanitizers' report stream, which libFuzzer keeps open
// when it closes the standard error stream of the fuzzed code.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#define VORX_FUZZ_CHECK_WHY(condition, why)                                                        \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            const std::string vorx_line = std::string(__FILE__) + ":" + std::to_string(__LINE__) + \
                                          ": check failed: " #condition " " + (why);               \
            __sanitizer_report_error_summary(vorx_line.c_str());                                   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#define VORX_FUZZ_CHECK(condition) VORX_FUZZ_CHECK_WHY(condition, "")

namespace vorxfuzz {

// libFuzzer's time-out timer (SIGALRM, its handler installed without
// SA_RESTART) would cut a connect short, and the client rightly fails such a
// connect. The target's own connects hold the signal off; it arrives after.
class TimerHeldOff
{
public:
    TimerHeldOff()
    {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &_previous);
    }
    ~TimerHeldOff() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
    TimerHeldOff(const TimerHeldOff&) = delete;
    TimerHeldOff& operator=(const TimerHeldOff&) = delete;

private:
    sigset_t _previous;
};

}  // namespace vorxfuzz
