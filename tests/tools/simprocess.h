// vorx-sim as a child process of a test, on a loopback address of its own.
#pragma once

#include <string>
#include <vector>

#include "support/loopback.h"
#include "toolprocess.h"

namespace tooltest {

// The server a test kills outright to cut a connection. Under Wine it is the
// Linux build: wineserver may keep a killed Windows process's sockets open
// (2 runs in 50 under load), and the tool under test never sees them go.
#ifdef VORX_LINUX_SIM_PATH
inline const char* const kKillableSimPath = VORX_LINUX_SIM_PATH;
#else
inline const char* const kKillableSimPath = VORX_SIM_PATH;
#endif

struct SimProcess
{
    // Starts vorx-sim with --bind on a fresh address and the given options,
    // and waits (boundedly) until it listens; ready tells whether it does.
    explicit SimProcess(const TempDir& dir, const std::vector<std::string>& options = {},
                        const std::string& tag = "sim", const char* program = VORX_SIM_PATH)
        : address(vorxtest::nextLoopbackAddress()), process(program, args(options), dir, tag)
    {
        ready = process.waitForError("listening on", 20.0 * kPatience);
    }

    std::vector<std::string> args(std::vector<std::string> options) const
    {
        options.insert(options.begin(), {"--bind", address});
        return options;
    }

    const std::string address;
    ToolProcess process;
    bool ready = false;
};

}  // namespace tooltest
