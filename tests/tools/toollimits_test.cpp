// vorx-monitor and vorx-record against servers that never answer: their time
// limits hold, a stop signal ends them in every phase, and what they say
// then is true.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simprocess.h"
#include "support/listeners.h"
#include "support/loopback.h"
#include "support/testserver.h"
#include "toolprocess.h"

using tooltest::SimProcess;
using tooltest::TempDir;
using tooltest::ToolProcess;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Whether a socket of this host talks to address port 4161 in the given TCP
// state ("02" SYN_SENT, "01" ESTABLISHED), as /proc/net/tcp lists it; waits
// up to the given seconds for one.
bool waitForClientSocket(const std::string& address, const char* state, double seconds)
{
    char remote[32];
    std::snprintf(remote, sizeof remote, "%08X:%04X", unsigned(inet_addr(address.c_str())), 4161u);
    const Clock::time_point start = Clock::now();
    do {
        std::ifstream table("/proc/net/tcp");
        std::string sl, local, rem, st, rest;
        while (table >> sl >> local >> rem >> st && std::getline(table, rest)) {
            if (rem == remote && st == state) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (secondsSince(start) < seconds);
    return false;
}

std::vector<std::string> toolArgs(bool monitor, const std::string& host, const TempDir& dir,
                                  const std::string& tag, std::vector<std::string> more)
{
    std::vector<std::string> args = {host};
    if (!monitor) {
        args.push_back("-o");
        args.push_back(dir.file(tag + ".bvh"));
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const char* toolPath(bool monitor)
{
    return monitor ? VORX_MONITOR_PATH : VORX_RECORD_PATH;
}

// A host that drops the SYNs and one that accepts and stays silent.
class ToolLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dropping.ready());
        ASSERT_TRUE(silent.listening());
    }

    TempDir dir;
    vorxtest::SynDroppingListener dropping{vorxtest::nextLoopbackAddress()};
    vorxtest::SilentListener silent{vorxtest::nextLoopbackAddress()};
};

// The connect limit and the wait for the header, for both tools at once.
TEST_F(ToolLimits, ConnectAndHeaderTimeoutsHold)
{
    struct Case
    {
        bool monitor;
        bool dropping;
        std::vector<std::string> args;
        double limit;
        int code;
        std::string message;
    };
    const std::string d = dropping.address();
    const std::string s = silent.address();
    const Case cases[] = {
        {true, true, {"--connect-timeout", "1"}, 1, 2, "no answer from " + d + " within 1 s"},
        {false, true, {"--connect-timeout", "1"}, 1, 2, "no answer from " + d + " within 1 s"},
        {true, false, {"--connect-timeout", "1"}, 1, 6, "no header from " + s + " within 1 s"},
        {false, false, {"--connect-timeout", "2"}, 2, 6, "no header from " + s + " within 2 s"},
        // The default, and a --seconds beyond it.
        {true, true, {"--seconds", "60"}, 10, 2, "no answer from " + d + " within 10 s"},
    };
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<ToolProcess>> tools;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string tag = "case" + std::to_string(i);
        tools.push_back(std::make_unique<ToolProcess>(
            toolPath(c.monitor), toolArgs(c.monitor, c.dropping ? d : s, dir, tag, c.args), dir,
            tag));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        ToolProcess& tool = *tools[i];
        EXPECT_EQ(tool.wait(c.limit + 15.0 - secondsSince(start)), c.code);
        EXPECT_GE(secondsSince(start), c.limit);
        const std::string said = c.monitor ? tool.output() : tool.errors();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        // The tool's own timer is no error of the connection.
        EXPECT_EQ(said.find("Interrupted"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(dir.file("case" + std::to_string(i) + ".bvh.part")));
    }
}

// SIGINT or SIGTERM in each phase: connecting, waiting for the header,
// waiting for on-line and the skeleton, streaming. The tools end at once
// (within 3 s here; their connect limit is a minute), and say so.
TEST_F(ToolLimits, StopSignalsEndEveryPhase)
{
    SimProcess sim(dir, {"--fps", "100"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();

    for (const bool monitor : {true, false}) {
        SCOPED_TRACE(monitor ? "vorx-monitor" : "vorx-record");
        // A server end that sends the header and then nothing.
        vorxtest::TestServer header_only(vorxtest::nextLoopbackAddress());
        ASSERT_TRUE(header_only.listening()) << header_only.error();
        const std::vector<std::string> wait_long = {"--connect-timeout", "60"};
        const char* phases[] = {"connecting", "waiting for the header", "waiting for on-line",
                                "streaming"};
        const std::string hosts[] = {dropping.address(), silent.address(), header_only.address(),
                                     sim.address};
        for (int phase = 0; phase < 4; ++phase) {
            SCOPED_TRACE(phases[phase]);
            const int signal_number = (phase + monitor) % 2 ? SIGINT : tooltest::kStopSignal;
            const char* signal_name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
            const std::string tag =
                std::string(monitor ? "monitor" : "record") + std::to_string(phase);
            ToolProcess tool(toolPath(monitor),
                             toolArgs(monitor, hosts[phase], dir, tag, wait_long), dir, tag);
            switch (phase) {
                case 0:
                    ASSERT_TRUE(
                        waitForClientSocket(hosts[phase], "02", 10.0 * tooltest::kPatience));
                    break;
                case 1:
                    ASSERT_TRUE(
                        waitForClientSocket(hosts[phase], "01", 10.0 * tooltest::kPatience));
                    break;
                case 2:
                    ASSERT_TRUE(header_only.accept());
                    ASSERT_TRUE(header_only.sendHeader());
                    break;
                default:
                    // The monitor is the simulator's first client, the recorder its second.
                    ASSERT_TRUE(sim.process.waitForError(
                        "client " + std::to_string(monitor ? 1 : 2) + ": streaming from frame",
                        10.0));
                    break;
            }
            // Well into the phase.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(tool.running()) << tool.output() << tool.errors();
            const Clock::time_point sent = Clock::now();
            tool.signal(signal_number);
            const int code = tooltest::stopExitCode(tool.wait(10.0 * tooltest::kPatience),
                                                    monitor || phase == 3 ? 0 : 5);
            // No time bound under Wine.
            if (!tooltest::kUnderWine) {
                EXPECT_LT(secondsSince(sent), 3.0);
            }
            const std::string said = monitor ? tool.output() : tool.errors();
            if (monitor) {
                EXPECT_EQ(code, 0);
                EXPECT_NE(said.find(std::string("] stopped by ") + signal_name + " after "),
                          std::string::npos)
                    << said;
                EXPECT_EQ(said.find("connection closed"), std::string::npos) << said;
                EXPECT_EQ(said.find("stopping after"), std::string::npos) << said;
            } else if (phase < 3) {
                EXPECT_EQ(code, 5);
                EXPECT_NE(said.find(std::string("stopped by ") + signal_name +
                                    " before a skeleton arrived"),
                          std::string::npos)
                    << said;
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_NE(said.find(" frames to "), std::string::npos) << said;
            }
            EXPECT_EQ(said.find("Interrupted"), std::string::npos) << said;
        }
    }
}

}  // namespace
