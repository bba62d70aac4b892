// What the fuzzers share: a check that stops the run with the condition and
// its place, so that a broken promise shows as a finding like a crash does.
// The line goes to the sanitizers' report stream, which libFuzzer keeps open
// when it closes the standard error stream of the fuzzed code.
#pragma once

#include <sanitizer/common_interface_defs.h>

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
