// The README's demo command, on the programs of this build and on a loopback
// address this process has claimed (so that two runs of the suite at once
// never meet on 127.0.0.1).
#include <gtest/gtest.h>

#include <string>

#include "support/loopback.h"
#include "toolprocess.h"

namespace {

TEST(Demo, RunsAndSeesFrames)
{
    tooltest::TempDir dir;
    const std::string address = vorxtest::nextLoopbackAddress();
    tooltest::ToolProcess demo("/bin/sh",
                               {VORX_SOURCE_DIR "/scripts/demo", "--no-build", "--build-dir",
                                VORX_BUILD_DIR, "--address", address, "--seconds", "2"},
                               dir, "demo");
    EXPECT_EQ(demo.wait(100.0), 0) << demo.output() << demo.errors();
    EXPECT_NE(demo.output().find("== Demo done"), std::string::npos) << demo.output();
}

}  // namespace
