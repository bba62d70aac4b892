// vorx-monitor and vorx-record against vorx-sim, and what they do when
// things go wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "bvh.h"
#include "support/loopback.h"
#include "simprocess.h"
#include "toolprocess.h"

using tooltest::SimProcess;
using tooltest::TempDir;
using tooltest::ToolProcess;

namespace {

// Runs the monitor and recorder programs as child processes, mostly against a simulated server on
// a loopback address, and judges them by exit code, printed text and the files they leave. A test
// makes a TempDir, then usually a SimProcess, whose ready flag must hold before a client is
// started with its address. Where a test breaks or interrupts a stream, it first waits for the
// simulator to report "streaming from frame", so the event lands in a running stream. The
// recorder's frames sit in FILE.part until the recording ends, and several checks rest on that.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A plain text search, not a JSON parse: it relies on there being no space after the colon, and
// gives an empty string when the key is missing. {"event":"mark"} yields mark.
std::string eventOf(const std::string& json_line)
{
    const std::string key = "\"event\":\"";
    const std::size_t at = json_line.find(key);
    if (at == std::string::npos) return "";
    // The key ends with the value's opening quote, so searching from just past it finds the
    // closing one.
    const std::size_t end = json_line.find('"', at + key.size());
    return json_line.substr(at + key.size(), end - at - key.size());
}

TEST(Monitor, ShowsEveryKindOfEventAsJson)
{
    TempDir dir;
    SimProcess sim(dir, {"--fps", "100", "--events", "0.15"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    ToolProcess monitor(VORX_MONITOR_PATH, {sim.address, "--json", "--sample", "--seconds", "2.5"},
                        dir, "monitor");
    ASSERT_EQ(monitor.wait(20.0 * tooltest::kPatience), 0) << monitor.errors();
    std::vector<std::string> events;
    for (const std::string& line : lines(monitor.output())) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        events.push_back(eventOf(line));
        if (events.back() == "skeleton") {
            EXPECT_NE(line.find("\"joints\":26,\"channels\":66"), std::string::npos) << line;
        }
        if (events.back() == "frames") {
            EXPECT_NE(line.find("\"sampled\":["), std::string::npos) << line;
        }
    }
    // The monitor asks for streaming once the server is on-line and what has
    // arrived is handled: the skeleton comes before the request when it
    // arrived with the on-line packet, after it when it came a read later.
    const std::vector<std::string> start = {
        "connecting", "connected", "online", "skeleton", "asking_for_streaming", "streaming_began"};
    ASSERT_GE(events.size(), start.size());
    std::vector<std::string> first(events.begin(), events.begin() + long(start.size()));
    if (first[3] == "asking_for_streaming") std::swap(first[3], first[4]);
    EXPECT_EQ(first, start);
    for (const char* kind :
         {"frames", "mark", "attach_joint", "joint_property", "offline", "online"}) {
        EXPECT_NE(std::count(events.begin(), events.end(), kind), 0) << kind;
    }
    EXPECT_EQ(events.back(), "end");
}

TEST(Monitor, TextLinesAndExitCodes)
{
    TempDir dir;
    {
        SimProcess sim(dir, {"--fps", "100"});
        ASSERT_TRUE(sim.ready) << sim.process.errors();
        ToolProcess monitor(VORX_MONITOR_PATH, {sim.address, "--seconds", "1.5"}, dir, "monitor");
        ASSERT_EQ(monitor.wait(20.0 * tooltest::kPatience), 0) << monitor.errors();
        const std::string out = monitor.output();
        EXPECT_NE(out.find("] skeleton: 26 joints (21 with channels), 66 channels, root Hips\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("] frames: "), std::string::npos) << out;
        EXPECT_NE(out.find("Hips.Xposition="), std::string::npos) << out;

        // The server going away is a lost connection.
        SimProcess doomed(dir, {"--fps", "100"}, "doomed", tooltest::kKillableSimPath);
        ASSERT_TRUE(doomed.ready) << doomed.process.errors();
        ToolProcess lost(VORX_MONITOR_PATH, {doomed.address, "--seconds", "20"}, dir, "lost");
        ASSERT_TRUE(
            doomed.process.waitForError("streaming from frame", 10.0 * tooltest::kPatience));
        doomed.process.signal(SIGKILL);
        EXPECT_EQ(lost.wait(10.0 * tooltest::kPatience), 3) << lost.output();
    }
    // Nothing listening there.
    ToolProcess refused(VORX_MONITOR_PATH, {vorxtest::nextLoopbackAddress(), "--seconds", "5"}, dir,
                        "refused");
    EXPECT_EQ(refused.wait(10.0 * tooltest::kPatience), 2);
    EXPECT_NE(refused.output().find("error: Error connecting to 127."), std::string::npos)
        << refused.output();

    ToolProcess no_host(VORX_MONITOR_PATH, {}, dir, "usage");
    EXPECT_EQ(no_host.wait(10.0 * tooltest::kPatience), 1);
    ToolProcess help(VORX_MONITOR_PATH, {"--help"}, dir, "help");
    EXPECT_EQ(help.wait(10.0 * tooltest::kPatience), 0);
    EXPECT_NE(help.output().find("Exit codes:"), std::string::npos);
}

// A recording of the built-in clip at 100 frames a second, under way for a
// third of a second.
class RecordingUnderWay : public ::testing::Test
{
protected:
    void start(const std::string& file)
    {
        ASSERT_TRUE(sim.ready) << sim.process.errors();
        record = std::make_unique<ToolProcess>(
            VORX_RECORD_PATH, std::vector<std::string>{sim.address, "-o", dir.file(file)}, dir,
            "record");
        ASSERT_TRUE(sim.process.waitForError("streaming from frame", 10.0 * tooltest::kPatience));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    TempDir dir;
    SimProcess sim{dir, {"--fps", "100"}, "sim", tooltest::kKillableSimPath};
    std::unique_ptr<ToolProcess> record;
};

TEST_F(RecordingUnderWay, KeepsAWholeFileWhenTheConnectionIsLost)
{
    ASSERT_NO_FATAL_FAILURE(start("cut.bvh"));
    // The final name must not appear while frames are still arriving.
    EXPECT_FALSE(std::filesystem::exists(dir.file("cut.bvh")));
    sim.process.signal(SIGKILL);
    // Code 3 reports the lost connection even though the file is completed.
    EXPECT_EQ(record->wait(10.0), 3) << record->errors();
    vorxtools::Bvh bvh;
    std::string error;
    ASSERT_TRUE(vorxtools::readBvhFile(dir.file("cut.bvh"), &bvh, &error)) << error;
    EXPECT_GT(bvh.n_frames, 5);
    // 100 frames a second, estimated from the arrivals (and snapped to 0.01
    // when they came regularly enough).
    EXPECT_NEAR(bvh.frame_time, 0.01, 0.0015);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cut.bvh.part")));
}

TEST_F(RecordingUnderWay, StopsOnCtrlCWithAWholeFile)
{
    ASSERT_NO_FATAL_FAILURE(start("take.CSV"));
    record->signal(SIGINT);
    EXPECT_EQ(tooltest::stopExitCode(record->wait(10.0), 0), 0) << record->errors();
    const std::vector<std::string> rows = lines(tooltest::readFile(dir.file("take.CSV")));
    ASSERT_GT(rows.size(), 5u);
    EXPECT_EQ(rows[0].rfind("frame,timecode,time,Hips.Xposition,", 0), 0u);
    EXPECT_EQ(rows[1].rfind("0,00:00:00:00,0.000000,", 0), 0u) << rows[1];
    // The time column: seconds since the first frame arrived, never going back.
    double previous = 0.0;
    for (std::size_t i = 2; i < rows.size(); ++i) {
        const std::size_t a = rows[i].find(',', rows[i].find(',') + 1) + 1;
        const double t = std::stod(rows[i].substr(a, rows[i].find(',', a) - a));
        EXPECT_GE(t, previous) << rows[i];
        previous = t;
    }
    EXPECT_GT(previous, 0.0);
    EXPECT_NE(record->errors().find("wrote " + std::to_string(rows.size() - 1) + " frames"),
              std::string::npos)
        << record->errors();
}

// The name taken by a folder while recording: the end fails, and the frames
// stay where they were written, with no partial file beside them.
TEST_F(RecordingUnderWay, KeepsTheFramesWhenTheEndFails)
{
    ASSERT_NO_FATAL_FAILURE(start("take.bvh"));
    std::filesystem::create_directory(dir.file("take.bvh"));
    record->signal(SIGINT);
    EXPECT_EQ(tooltest::stopExitCode(record->wait(10.0), 4), 4) << record->errors();
    EXPECT_NE(record->errors().find("the frames are kept in " + dir.file("take.bvh.part")),
              std::string::npos)
        << record->errors();
    EXPECT_FALSE(std::filesystem::exists(dir.file("take.bvh.whole.part")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("take.bvh")));
    const std::vector<std::string> motion = lines(tooltest::readFile(dir.file("take.bvh.part")));
    ASSERT_GT(motion.size(), 5u);
    for (const std::string& line : motion) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 65) << line;
    }
}

TEST(Recorder, FailuresHaveTheirExitCodes)
{
    TempDir dir;
    // A listener that accepts connections and never says anything.
    const std::string silent = vorxtest::nextLoopbackAddress();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(4161);
    ASSERT_EQ(inet_pton(AF_INET, silent.c_str(), &address.sin_addr), 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 5), 0);

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"no file", {silent}, 1, "give HOST and -o FILE"},
        {"other extension", {silent, "-o", dir.file("x.txt")}, 1, "must end in .bvh or .csv"},
        {"unwritable",
         {silent, "-o", "/nonexistent/x.bvh"},
         4,
         "cannot write /nonexistent/x.bvh.part"},
        {"nothing listening",
         {vorxtest::nextLoopbackAddress(), "-o", dir.file("a.bvh")},
         2,
         "Error connecting to"},
        {"no skeleton",
         {silent, "-o", dir.file("b.bvh"), "--seconds", "0.5"},
         5,
         "no skeleton arrived"},
        // Found out before connecting: the silent server would hold it 10 s.
        {"a directory", {silent, "-o", dir.file("folder.bvh")}, 4, "it is a directory"},
        {"missing folder",
         {silent, "-o", dir.file("missing/x.csv")},
         4,
         "x.csv.part: No such file or directory"},
        {"no write permission",
         {silent, "-o", dir.file("locked/x.bvh")},
         4,
         "x.bvh.part: Permission denied"},
        // Perhaps the frames of a take whose end failed: never written over,
        // not even through a link.
        {"an earlier FILE.part",
         {silent, "-o", dir.file("kept.bvh")},
         7,
         "kept.bvh.part exists already"},
        {"an earlier FILE.part as a link",
         {silent, "-o", dir.file("linked.csv")},
         7,
         "linked.csv.part exists already"},
    };
    tooltest::writeFile(dir.file("kept.bvh.part"), "0.1 0.2\n");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("linked.csv.part").c_str()), 0);
    std::filesystem::create_directory(dir.file("folder.bvh"));
    std::filesystem::create_directory(dir.file("locked"));
    std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Permissions do not hold for root.
        if (std::string(c.what) == "no write permission" && geteuid() == 0) {
            std::printf(
                "(running as root: the row \"no write permission\" cannot fail, skipped)\n");
            continue;
        }
        ToolProcess record(VORX_RECORD_PATH, c.args, dir, "record");
        EXPECT_EQ(record.wait(10.0 * tooltest::kPatience), c.code);
        EXPECT_NE(record.errors().find(c.message), std::string::npos) << record.errors();
    }
    close(fd);
    for (const char* name : {"a.bvh", "b.bvh", "a.bvh.part", "b.bvh.part", "folder.bvh.part",
                             "kept.bvh", "elsewhere"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    }
    EXPECT_EQ(tooltest::readFile(dir.file("kept.bvh.part")), "0.1 0.2\n");
}

// A file that takes no more (a file size limit here, as a full disk) ends
// the recording at once in both formats, not only when the file is
// finished, and what was written stays in FILE.part.
// A file size limit is a POSIX rlimit of the child, which has no Windows
// counterpart: under Wine, SIGXFSZ ends Wine itself.
#ifndef VORX_TOOLS_UNDER_WINE
TEST(Recorder, NoticesAFullFileWhileRecording)
{
    TempDir dir;
    SimProcess sim(dir, {"--fps", "100"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    // A few dozen frames of the built-in clip.
    constexpr rlim_t kLimit = 16384;
    const auto limit_file_size = [] {
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    int n_clients = 0;
    for (const char* name : {"take.bvh", "take.csv"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        ToolProcess record(VORX_RECORD_PATH, {sim.address, "-o", path, "--seconds", "120"}, dir,
                           "record", limit_file_size);
        ASSERT_TRUE(sim.process.waitForError(
            "client " + std::to_string(++n_clients) + ": streaming from frame",
            30.0 * tooltest::kPatience));
        // Well before --seconds ends it.
        EXPECT_EQ(record.wait(60.0 * tooltest::kPatience), 4) << record.errors();
        EXPECT_NE(
            record.errors().find(".part: File too large; the frames are kept in " + path + ".part"),
            std::string::npos)
            << record.errors();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(path + ".whole.part"));
        const std::string kept = tooltest::readFile(path + ".part");
        EXPECT_GT(kept.size(), kLimit / 2);
        EXPECT_LE(kept.size(), kLimit);
    }
}
#endif

}  // namespace
