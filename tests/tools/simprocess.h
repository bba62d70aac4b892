// vorx-sim as a child process of a test, on a loopback address of its own.
#pragma once

#include <string>
#include <vector>

#include "support/loopback.h"
#include "toolprocess.h"

namespace tooltest {

struct SimProcess
{
    // Starts vorx-sim with --bind on a fresh address and the given options,
    // and waits (boundedly) until it listens; ready tells whether it does.
    explicit SimProcess(const TempDir& dir, const std::vector<std::string>& options = {},
                        const std::string& tag = "sim")
        : address(vorxtest::nextLoopbackAddress()), process(VORX_SIM_PATH, args(options), dir, tag)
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
