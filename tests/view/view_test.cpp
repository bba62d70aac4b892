// vorx-view's own logic: world positions against an independent forward
// kinematics of the bundled clips, the checks on what a page sends and on the
// --listen address, and the program's exit codes. (The page is tested in a
// browser: browser/*.test.mjs.)
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "bvh.h"
#include "clipkinematics.h"
#include "frameclock.h"
#include "pose.h"
#include "simskeleton.h"
#include "support/loopback.h"
#include "toolprocess.h"
#include "viewserver.h"

using namespace vorxtools;

namespace {

// Calls the viewer's functions directly and compares the results with values worked out by hand or
// by a second route; only the last test runs the built program as a child process. From the page
// commands on, the tests are mostly tables: a local Case lists an input with its expected result,
// and one loop runs the rows and names the failing one in its message. joint() builds small
// skeletons for the hierarchy tests, where jointParents has to run first because worldPositions
// takes its result. The tests share no state, so each can run alone.
TEST(WorldPositions, EqualTheClipsForwardKinematics)
{
    for (const char* name : {"cmu_small_clip_75f.bvh", "cmu_131_01_mixed_eol.bvh"}) {
        Bvh bvh;
        std::string error;
        ASSERT_TRUE(readBvhFile(std::string(VORX_SOURCE_DIR) + "/data/bvh/" + name, &bvh, &error))
            << error;
        const vorx::SkeletonData skeleton = sentSkeleton(bvh);
        const std::vector<int> parents = jointParents(skeleton);
        // The comparison below uses the same j for the clip's joints and the skeleton's, so both
        // lists have to agree in order and in parents.
        for (std::size_t j = 0; j < bvh.joints.size(); ++j)
            EXPECT_EQ(parents[j], bvh.joints[j].parent);
        // First, middle and last frame: a clip of 75 frames would be checked at 0, 37 and 74.
        for (int f : {0, bvh.n_frames / 2, bvh.n_frames - 1}) {
            const float* frame = bvh.frame(f);
            const std::vector<float> positions = worldPositions(
                skeleton, parents, vorx::ChannelValues(frame, frame + bvh.channelCount()));
            // An ASSERT, because the loop below reads positions up to index 3 * joints - 1 and
            // would run past the end of a shorter result.
            ASSERT_EQ(positions.size(), 3 * bvh.joints.size());
            for (std::size_t j = 0; j < bvh.joints.size(); ++j) {
                // Worked out from the Bvh itself, not from the skeleton, so a mistake made in
                // sentSkeleton shows up here as well as one in worldPositions.
                const Vec want = bvhWorldOrigin(bvh, int(j), frame);
                // The tolerance grows with the coordinate, since float error does too: 0.001 at 0,
                // but 0.1 at 99.
                for (std::size_t k = 0; k < 3; ++k)
                    ASSERT_NEAR(positions[3 * j + k], want[k], 1e-3 * (1 + std::fabs(want[k])))
                        << name << " frame " << f << " joint " << skeleton.joints[j].name;
            }
        }
    }
}

// A joint without channels, placed by its offset alone unless the caller sets a base rotation. The
// parent is given by name, as jointParents looks it up; an empty name makes a root.
vorx::JointData joint(const char* name, const char* parent, vorx::Vector3 offset)
{
    vorx::JointData j;
    j.name = name;
    j.parent_name = parent;
    j.rotation_order = {{vorx::Axis::X, vorx::Axis::Y, vorx::Axis::Z}};
    j.base_translation = offset;
    return j;
}

TEST(WorldPositions, BaseRotationTurnsTheChildren)
{
    vorx::SkeletonData s;
    s.joints.push_back(joint("root", "", {0, 0, 0}));
    // Degrees about Z. The tip's offset (1, 0, 0) has to come out as (0, 1, 0): a base rotation
    // acts on the joints below, not on the joint's own origin.
    s.joints.back().base_rotation = {0, 0, 90};
    s.joints.push_back(joint("tip", "root", {1, 0, 0}));
    // No joint here has a channel, so the list of channel values is empty.
    const std::vector<float> p = worldPositions(s, jointParents(s), {});
    // Three floats per joint: p[3] and p[4] are x and y of the second joint, the tip.
    EXPECT_NEAR(p[3], 0.0f, 1e-6);
    EXPECT_NEAR(p[4], 1.0f, 1e-6);
}

TEST(WorldPositions, BrokenHierarchiesStillGiveEveryJointAPlace)
{
    // A cycle of parents, a missing parent, a joint its own parent, and a
    // child before its parent.
    vorx::SkeletonData s;
    s.joints.push_back(joint("a", "b", {1, 0, 0}));
    s.joints.push_back(joint("b", "a", {0, 1, 0}));
    s.joints.push_back(joint("c", "nobody", {0, 0, 1}));
    s.joints.push_back(joint("d", "d", {2, 0, 0}));
    s.joints.push_back(joint("e", "f", {0, 2, 0}));
    s.joints.push_back(joint("f", "", {0, 0, 3}));
    const std::vector<int> parents = jointParents(s);
    // The cycle is cut at one joint.
    EXPECT_EQ(parents, (std::vector<int>{-1, 0, -1, -1, 5, -1}));
    // The three channel values belong to no joint and must change nothing. With a cut loose, b
    // lands at (1, 0, 0) + (0, 1, 0) = (1, 1, 0). Joint e needs f, which comes after it in the
    // list, and lands at (0, 0, 3) + (0, 2, 0) = (0, 2, 3), so positions cannot be computed in one
    // plain pass over the joints.
    const std::vector<float> p = worldPositions(s, parents, {1, 2, 3});
    EXPECT_EQ(p, (std::vector<float>{1, 0, 0, 1, 1, 0, 0, 0, 1, 2, 0, 0, 0, 2, 3, 0, 0, 3}));

    // A joint leading into a cycle ahead of it is cut too; one after it is not.
    vorx::SkeletonData t;
    // Here a names b as its parent, and x, b and y name a. Joint x comes before the cycle and
    // becomes a root; a is the first joint of the cycle and is cut there; b and y then hang from
    // a, at index 1.
    for (const char* name : {"x", "a", "b", "y"})
        t.joints.push_back(joint(name, name[0] == 'a' ? "b" : "a", {0, 0, 0}));
    EXPECT_EQ(jointParents(t), (std::vector<int>{-1, -1, 1, 1}));
}

TEST(PageCommands, OnlyWellFormedRequestsWithinTheProtocolsLimits)
{
    // The longest name accepted. The table also tries it with one byte more, which has to be
    // refused.
    const std::string longest(kMaxMarkName, 'n');
    const PageCommand::Kind Begin = PageCommand::BeginStreaming, End = PageCommand::EndStreaming,
                            Start = PageCommand::StartMark, Stop = PageCommand::EndMark;
    // In rows with ok false, the fields after it are placeholders that the loop does not read.
    struct Case
    {
        std::string text;
        bool ok;
        PageCommand::Kind kind;
        // -1 where the command names no subject; a "-1" written out in the text is refused.
        int subject;
        // The whole range of int is valid, so 2147483647 passes and 2147483648, one above INT_MAX,
        // must be refused rather than wrap round.
        int number;
        std::string name;
    } cases[] = {
        {"begin", true, Begin, -1, 0, ""},
        {"end", true, End, -1, 0, ""},
        {"begin 0", true, Begin, 0, 0, ""},
        {"end 3", true, End, 3, 0, ""},
        {"take start", true, PageCommand::StartTake, -1, 0, ""},
        {"take stop", true, PageCommand::StopTake, -1, 0, ""},
        {"take start anyway", true, PageCommand::StartTake, -1, 0, ""},
        {"reconnect 2", true, PageCommand::Reconnect, 2, 0, ""},
        {"reconnect", false, PageCommand::Reconnect, -1, 0, ""},
        {"reconnect -1", false, PageCommand::Reconnect, -1, 0, ""},
        {"mark start 7 take one", true, Start, -1, 7, "take one"},
        {"mark start 7 naïve – ünïcode", true, Start, -1, 7, "naïve – ünïcode"},
        {"mark end -2147483648 x", true, Stop, -1, INT_MIN, "x"},
        {"mark start 2147483647", true, Start, -1, INT_MAX, ""},
        {"mark start 1 " + longest, true, Start, -1, 1, longest},
        {"mark start 1 " + longest + "n", false, Start, -1, 0, ""},
        {"mark start 2147483648 x", false, Start, -1, 0, ""},
        {"mark start 1x y", false, Start, -1, 0, ""},
        {"mark start  y", false, Start, -1, 0, ""},
        {"mark start +1 y", false, Start, -1, 0, ""},
        {std::string("mark end 1 a\0b", 14), false, Stop, -1, 0, ""},
        {"begin ", false, Begin, -1, 0, ""},
        {"begin -1", false, Begin, -1, 0, ""},
        {"end 1 2", false, End, -1, 0, ""},
        {"beginning", false, Begin, -1, 0, ""},
        {"take start now", false, Begin, -1, 0, ""},
        {"take /etc/passwd", false, Begin, -1, 0, ""},
        {"mark middle 1 y", false, Start, -1, 0, ""},
        {"", false, Start, -1, 0, ""},
    };
    for (const Case& c : cases) {
        PageCommand got;
        // Passed with its length, so the row with a NUL inside the name reaches the parser whole
        // instead of ending at the NUL.
        ASSERT_EQ(parsePageCommand(c.text.data(), c.text.size(), &got), c.ok)
            << c.text.substr(0, 40);
        if (!c.ok) continue;
        EXPECT_EQ(got.kind, c.kind) << c.text;
        EXPECT_EQ(got.subject, c.subject) << c.text;
        EXPECT_EQ(got.number, c.number) << c.text;
        EXPECT_EQ(got.name, c.name) << c.text.substr(0, 40);
        // Compared in each accepted row, so the flag also has to stay false for a plain "take
        // start".
        EXPECT_EQ(got.anyway, c.text == "take start anyway") << c.text;
    }
}

// Readings four times a second of a 120 fps stream, with arrival jitter;
// what happens in between is each case's.
TEST(FrameClock, StallsAndTheBurstAfterThemDoNotMoveTheFrameTime)
{
    struct Case
    {
        const char* what;
        double stall_seconds;  // from 5 s on, no frame arrives
        bool numbers_go_on;    // the server skipped the frames of the stall
        bool burst;            // the stalled frames arrive at once afterwards
    } cases[] = {
        {"a steady stream", 0.0, false, false},
        {"a 1 s stall, the numbering paused", 1.0, false, false},
        {"a 1 s stall, the frames skipped", 1.0, true, false},
        {"a 1 s stall, the frames sent late at once", 1.0, true, true},
        {"a 2 s stall, the numbering paused", 2.0, false, false},
    };
    for (const Case& c : cases) {
        FrameClock clock;
        double frame = 0.0;  // the newest number, as a real number
        bool stalled = false;
        // 60 readings a quarter of a second apart cover 0 to 14.75 s, leaving several seconds
        // after the longest stall.
        for (int reading = 0; reading < 60; ++reading) {
            const double t = 0.25 * reading;
            // The remainder runs through 0 to 4 in a fixed shuffled order, giving between -1.5 and
            // +1.5 ms. Being computed, not random, it makes a failure repeatable.
            const double jitter = 0.0015 * ((reading * 7) % 5 - 2) / 2.0;
            const bool in_stall = t >= 5.0 && t < 5.0 + c.stall_seconds;
            if (in_stall) {
                stalled = true;
                // A quarter of a second at 120 fps is 30 frames. A 1 s stall covers four readings,
                // so the number moves on by 120 unseen.
                if (c.numbers_go_on && !c.burst) frame += 30.0;
                // The clock is told nothing during a stall; it only sees the gap afterwards.
                continue;
            }
            if (stalled && c.burst) frame += 120.0 * c.stall_seconds;
            stalled = false;
            frame += 30.0;
            clock.add(int(frame), t + jitter);
            // The first 2 s are left for the clock to settle. After that the value must be 1/120
            // almost to the last bit, so jitter may not leak through: 30 frames measured over
            // 0.2515 s would give 0.00838 instead of 0.00833.
            if (t >= 2.0) {
                EXPECT_DOUBLE_EQ(clock.frameTime(), 1.0 / 120.0) << c.what << " at " << t;
            }
        }
    }
    // Less than a second of readings tells nothing; a numbering that starts
    // again starts the measure again.
    FrameClock clock;
    clock.add(100, 0.0);
    clock.add(130, 0.25);
    EXPECT_EQ(clock.frameTime(), 0.0);
    // Carries on from the two readings above up to frame 370 at 2.25 s, enough to give a frame
    // time.
    for (int k = 2; k < 10; ++k) clock.add(100 + 30 * k, 0.25 * k);
    EXPECT_DOUBLE_EQ(clock.frameTime(), 1.0 / 120.0);
    // Frame 5 after frame 370 goes backwards, so the earlier readings no longer count and the
    // result is 0 again, meaning not known.
    clock.add(5, 2.5);
    EXPECT_EQ(clock.frameTime(), 0.0);
}

// Received names reach the page as UTF-8: valid text unchanged, each stray
// byte one U+FFFD (never a sixfold escape), control characters escaped.
TEST(Utf8, ValidTextPassesAndEachInvalidByteBecomesOneReplacement)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct Case
    {
        std::string text;
        bool valid;
        std::string json;
    } cases[] = {
        {"", true, "\"\""},
        {"take 7 \xe2\x80\x93 na\xc3\xafve", true, "\"take 7 \xe2\x80\x93 na\xc3\xafve\""},
        {"\xf0\x9f\x8e\xac \xe6\xbc\xa2", true,
         "\"\xf0\x9f\x8e\xac \xe6\xbc\xa2\""},               // 4 and 3 bytes
        {"\xf4\x8f\xbf\xbf", true, "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
        {"a\"b\\c\n\x01\x7f", true, "\"a\\\"b\\\\c\\n\\u0001\\u007f\""},
        {"caf\xe9", false, "\"caf" + fffd + "\""},                             // Latin-1
        {"\xc3", false, "\"" + fffd + "\""},                                   // cut short
        {"\xe2\x80", false, "\"" + fffd + fffd + "\""},                        // cut short
        {"\xc0\xaf", false, "\"" + fffd + fffd + "\""},                        // overlong
        {"\xe0\x80\xaf", false, "\"" + fffd + fffd + fffd + "\""},             // overlong
        {"\xed\xa0\x80", false, "\"" + fffd + fffd + fffd + "\""},             // a surrogate
        {"\xf4\x90\x80\x80", false, "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\x80x\xff", false, "\"" + fffd + "x" + fffd + "\""},
    };
    for (const Case& c : cases) {
        // The message shows the expected JSON, which is readable UTF-8 even where the input is
        // not.
        EXPECT_EQ(validUtf8(c.text.data(), c.text.size()), c.valid) << c.json;
        EXPECT_EQ(jsonUtf8(c.text), c.json);
    }
    // The flood of the field: 32,000 "é" are 64,000 bytes, and stay that.
    std::string e;
    for (int i = 0; i < 32000; ++i) e += "\xc3\xa9";
    // The 2 are the quotes around the string: 64,002 bytes in all.
    EXPECT_EQ(jsonUtf8(e).size(), e.size() + 2);
}

TEST(ListenAddress, NumericAddressAndPortWithItsReach)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* host;
        int port;
        // Both are false for an ordinary address such as 192.0.2.7. Loopback means all of
        // 127.x.x.x, not just 127.0.0.1.
        bool loopback, any;
    } cases[] = {
        {"127.0.0.1:8161", true, "127.0.0.1", 8161, true, false},
        {"127.44.3.9:1", true, "127.44.3.9", 1, true, false},
        {"[::1]:65535", true, "::1", 65535, true, false},
        {"0.0.0.0:80", true, "0.0.0.0", 80, false, true},
        {"[::]:80", true, "::", 80, false, true},
        {"192.0.2.7:8161", true, "192.0.2.7", 8161, false, false},
        {"localhost:8161", false, "", 0, false, false},
        {"127.0.0.1", false, "", 0, false, false},
        {"127.0.0.1:0", false, "", 0, false, false},
        {"127.0.0.1:65536", false, "", 0, false, false},
        {"127.0.0.1:-5", false, "", 0, false, false},
        {"[::1]8161", false, "", 0, false, false},
    };
    for (const Case& c : cases) {
        ListenAddress a;
        std::string error;
        ASSERT_EQ(parseListenAddress(c.text, &a, &error), c.ok) << c.text;
        if (!c.ok) {
            // A refusal has to come with a message, which is all the user gets to see of the
            // cause.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.loopback, c.loopback) << c.text;
        EXPECT_EQ(a.any, c.any) << c.text;
    }
}

TEST(Program, ExitCodesAndCleanStops)
{
    tooltest::TempDir dir;
    // Nothing in this test listens there, which the "cannot connect" rows and the waiting viewer
    // below rely on.
    const std::string nobody = vorxtest::nextLoopbackAddress();
    const std::string listen = vorxtest::nextLoopbackAddress() + ":8161";
    struct Case
    {
        std::vector<std::string> args;
        // 0 for success, 1 for bad arguments, 2 for no connection, 5 for an unusable record
        // folder; 4, an address already taken, is tested further down.
        int code;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "Usage: vorx-view HOST"},
        {{}, 1, "no HOST given"},
        {{nobody, "--bogus"}, 1, "unknown argument"},
        {{nobody, "--listen", "localhost:8161"}, 1, "numeric"},
        {{nobody, "--listen", listen}, 2, "cannot connect"},
        {{nobody, nobody, "--listen", listen}, 2, "cannot connect"},
        {{nobody, "--take-format", "mp4"}, 1, "bvh or csv"},
        {{nobody, "--record-dir"}, 1, "takes a folder"},
        {{nobody, "--record-dir", dir.file("missing"), "--listen", listen}, 5, "not a folder"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A name of its own for each run, case0, case1 and so on, within the one shared folder.
        tooltest::ToolProcess view(VORX_VIEW_PATH, c.args, dir, "case" + std::to_string(n++));
        EXPECT_EQ(view.wait(30.0), c.code) << c.says;
        // Both streams are searched together, so a row does not fix which of them carries the
        // text.
        EXPECT_NE((view.output() + view.errors()).find(c.says), std::string::npos)
            << view.output() << view.errors();
    }

    // With --reconnect it waits for the server, serving the page meanwhile;
    // a second viewer cannot take the same address; Ctrl-C stops the first.
    tooltest::ToolProcess waiting(VORX_VIEW_PATH, {nobody, "--listen", listen, "--reconnect"}, dir,
                                  "waiting");
    // Waits up to 6000 * 10 ms = 60 s. Running out of time is not itself a failure; the check
    // below decides.
    for (int i = 0; i < 6000 && waiting.output().find("retrying") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Has to hold before the second viewer starts, or that one could get the address first.
    ASSERT_NE(waiting.output().find("serving the page on http://" + listen + "/"),
              std::string::npos)
        << waiting.output() << waiting.errors();
    // No server answers this viewer either, so exit code 4 instead of 2 shows that the taken
    // address is reported ahead of the failed connection.
    tooltest::ToolProcess second(VORX_VIEW_PATH, {nobody, "--listen", listen}, dir, "second");
    EXPECT_EQ(second.wait(30.0), 4) << second.errors();
    // The first viewer has never connected, so this also shows that an interrupt ends the
    // retrying, and that it counts as a normal stop with code 0.
    waiting.signal(SIGINT);
    EXPECT_EQ(waiting.wait(30.0), 0) << waiting.errors();
}

}  // namespace
