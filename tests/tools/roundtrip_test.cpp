// A clip streamed by vorx-sim and recorded by vorx-record comes back as it
// was: the same hierarchy and the same values, float for float.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bvh.h"
#include "clipcompare.h"
#include "humanoid.h"
#include "support/loopback.h"
#include "simprocess.h"
#include "toolprocess.h"

using tooltest::bits;
using tooltest::expectSameClip;
using tooltest::SimProcess;
using tooltest::TempDir;
using tooltest::ToolProcess;
using vorxtools::Bvh;

namespace {

// Without a precision argument, to_chars writes the fewest digits that parse back to the same
// double. That matters because expectSameClip compares frame times with plain equality:
// std::to_string would turn 1.0/120 into 0.008333, which reads back as another number.
std::string shortest(double v)
{
    char text[32];
    // to_chars adds no terminating zero, so the string is built up to r.ptr. The shortest form of
    // a double takes at most 24 characters, which fits in the 32 here.
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// Streams clip (a file, or the built-in humanoid when empty) and records
// n_frames of it into output with recorder; returns the recorder's exit code.
int streamAndRecord(const TempDir& dir, const std::string& clip, double frame_time, int n_frames,
                    const std::string& output, std::string* log,
                    const std::string& recorder = VORX_RECORD_PATH)
{
    // The clip is played at 3000 frames a second whatever its own frame time, so arrival times say
    // nothing about that frame time. This is why the recorder is given it with --frame-time below.
    std::vector<std::string> options = {"--fps", "3000", "--quiet"};
    if (!clip.empty()) options.insert(options.end(), {"--bvh", clip});
    SimProcess sim(dir, options);
    if (!sim.ready) {
        *log = sim.process.errors();
        // Differs from the 0 the callers expect, so a simulator that did not start fails their
        // assertion, with its errors in *log.
        return -1;
    }
    // The recording ends after n_frames; --seconds is only the bound for a stream that stalls. It
    // is shorter than the 150 s wait below, so the recorder reaches its own limit first and its
    // exit code can still be reported.
    ToolProcess record(recorder,
                       {sim.address, "-o", output, "--frames", std::to_string(n_frames),
                        "--frame-time", shortest(frame_time), "--seconds", "120"},
                       dir, "record");
    const int code = record.wait(150.0);
    *log = "sim:\n" + sim.process.errors() + "record:\n" + record.errors();
    return code;
}

// Reads the clip file into *original, then streams and records it.
void recordClip(const TempDir& dir, const std::filesystem::path& clip, const std::string& output,
                Bvh* original)
{
    std::string error;
    // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // otherwise they would go on with an unfilled clip or no recording.
    ASSERT_TRUE(vorxtools::readBvhFile(clip.string(), original, &error)) << error;
    std::string log;
    ASSERT_EQ(
        streamAndRecord(dir, clip.string(), original->frame_time, original->n_frames, output, &log),
        0)
        << log;
}

TEST(RoundTrip, TheBuiltInClip)
{
    TempDir dir;
    const Bvh original = vorxtools::builtinHumanoid();
    std::string log;
    ASSERT_EQ(
        streamAndRecord(dir, "", original.frame_time, original.n_frames, dir.file("out.bvh"), &log),
        0)
        << log;
    Bvh recorded;
    std::string error;
    ASSERT_TRUE(vorxtools::readBvhFile(dir.file("out.bvh"), &recorded, &error)) << error;
    expectSameClip(original, recorded);
    // The frames are collected in FILE.part during the recording, so one left here would mean that
    // the end did not complete.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bvh.part")));
}

std::filesystem::path sampleFolder()
{
    return std::filesystem::path(VORX_SOURCE_DIR) / ".." / "shared" / "data" / "bvh";
}

TEST(RoundTrip, EverySampleClip)
{
    // The folder lies outside the source tree, so a checkout without it skips the test instead of
    // failing.
    if (!std::filesystem::is_directory(sampleFolder()))
        GTEST_SKIP() << sampleFolder() << " is absent";
    std::vector<std::filesystem::path> clips;
    for (const auto& entry : std::filesystem::directory_iterator(sampleFolder())) {
        if (entry.path().extension() == ".bvh") clips.push_back(entry.path());
    }
    // An existing folder with no .bvh file would otherwise pass without comparing anything.
    ASSERT_FALSE(clips.empty());
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.filename().string());
        TempDir dir;
        Bvh original;
        ASSERT_NO_FATAL_FAILURE(recordClip(dir, clip, dir.file("out.bvh"), &original));
        Bvh recorded;
        std::string error;
        ASSERT_TRUE(vorxtools::readBvhFile(dir.file("out.bvh"), &recorded, &error)) << error;
        expectSameClip(original, recorded);
    }
}

std::vector<std::string> splitCsv(const std::string& line)
{
    // Starts with one field so that n commas always give n + 1 fields: "a,,b" gives "a", "" and
    // "b", and an empty line gives one empty field. Quotes have no special meaning.
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

#ifdef VORX_LINUX_RECORD_PATH
// The same frames make the same take, byte for byte, whichever platform's
// recorder writes it.
TEST(RoundTrip, AWindowsTakeEqualsTheLinuxOne)
{
    // The empty name selects the built-in clip, as in streamAndRecord. It is always in the list,
    // hence the check for more than one entry below.
    std::vector<std::string> clips = {""};
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(VORX_SOURCE_DIR) / "data" / "bvh")) {
        if (entry.path().extension() == ".bvh") clips.push_back(entry.path().string());
    }
    ASSERT_GT(clips.size(), 1u);
    for (const std::string& clip : clips) {
        SCOPED_TRACE(clip.empty() ? "the built-in clip" : clip);
        // Only the frame time and frame count of this clip are used: the two takes are compared
        // with each other, not with it.
        Bvh original = vorxtools::builtinHumanoid();
        std::string error;
        if (!clip.empty()) {
            ASSERT_TRUE(vorxtools::readBvhFile(clip, &original, &error)) << error;
        }
        // A folder each: a simulator's log is its own.
        TempDir windows_dir, linux_dir;
        std::string log;
        ASSERT_EQ(streamAndRecord(windows_dir, clip, original.frame_time, original.n_frames,
                                  windows_dir.file("take.bvh"), &log),
                  0)
            << log;
        ASSERT_EQ(streamAndRecord(linux_dir, clip, original.frame_time, original.n_frames,
                                  linux_dir.file("take.bvh"), &log, VORX_LINUX_RECORD_PATH),
                  0)
            << log;
        const std::string windows = tooltest::readFile(windows_dir.file("take.bvh"));
        // Two empty takes would compare equal, so emptiness is ruled out first.
        EXPECT_FALSE(windows.empty());
        EXPECT_TRUE(windows == tooltest::readFile(linux_dir.file("take.bvh")));
    }
}
#endif

TEST(RoundTrip, CsvHasNamedColumnsAndEveryFrame)
{
    // The copy bundled with the project.
    const std::filesystem::path clip =
        std::filesystem::path(VORX_SOURCE_DIR) / "data" / "bvh" / "cmu_small_clip_75f.bvh";
    TempDir dir;
    Bvh original;
    ASSERT_NO_FATAL_FAILURE(recordClip(dir, clip, dir.file("out.csv"), &original));
    std::istringstream csv(tooltest::readFile(dir.file("out.csv")));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    const std::vector<std::string> header = splitCsv(line);
    // Three leading columns, then one for each channel: channel k is in column k + 3, so column 6
    // is channel 3, the first after the three root positions.
    ASSERT_EQ(header.size(), std::size_t(original.channelCount()) + 3);
    EXPECT_EQ(header[0], "frame");
    EXPECT_EQ(header[1], "timecode");
    EXPECT_EQ(header[2], "time");
    EXPECT_EQ(header[3], "Hips.Xposition");
    EXPECT_EQ(header[6], "Hips.Zrotation");
    int n_rows = 0;
    while (std::getline(csv, line)) {
        const std::vector<std::string> row = splitCsv(line);
        ASSERT_EQ(row.size(), header.size());
        ASSERT_EQ(row[0], std::to_string(n_rows));
        // 3000 frames a second, 30 timecode frames to the second.
        EXPECT_EQ(row[1], "00:00:00:" + std::string(n_rows * 30 / 3000 < 10 ? "0" : "") +
                              std::to_string(n_rows * 30 / 3000));
        for (int k = 0; k < original.channelCount(); ++k) {
            float v = 0.0f;
            const std::string& text = row[std::size_t(k) + 3];
            std::from_chars(text.data(), text.data() + text.size(), v);
            // Comparing bits also tells -0 from 0, which == on floats would not.
            ASSERT_EQ(bits(v), bits(original.frame(n_rows)[k]))
                << "frame " << n_rows << " channel " << k;
        }
        ++n_rows;
    }
    // The loop checks only the rows that are there; this catches a file that stops early.
    EXPECT_EQ(n_rows, original.n_frames);
}

}  // namespace
