// The BVH reader and writer of the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bvh.h"
#include "clipcompare.h"
#include "humanoid.h"

using tooltest::bits;
using tooltest::expectSameClip;
using vorxtools::Bvh;
using vorxtools::BvhChannel;

namespace {

// The base clip that the tests below edit. The numbers at the right are its line numbers, and the
// table of malformed inputs expects errors at those lines, so inserting or removing a line here
// means revising the table. Each frame line holds nine values, six for Hips and then three for
// Spine, and only the last value differs between the two frames.
const char kValid[] =
    "HIERARCHY\n"                                                                 // 1
    "ROOT Hips\n"                                                                 // 2
    "{\n"                                                                         // 3
    "\tOFFSET 0 0 0\n"                                                            // 4
    "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"  // 5
    "\tJOINT Spine\n"                                                             // 6
    "\t{\n"                                                                       // 7
    "\t\tOFFSET 0 5.5 0\n"                                                        // 8
    "\t\tCHANNELS 3 Zrotation Xrotation Yrotation\n"                              // 9
    "\t\tEnd Site\n"                                                              // 10
    "\t\t{\n"                                                                     // 11
    "\t\t\tOFFSET 0 3 0\n"                                                        // 12
    "\t\t}\n"                                                                     // 13
    "\t}\n"                                                                       // 14
    "}\n"                                                                         // 15
    "MOTION\n"                                                                    // 16
    "Frames: 2\n"                                                                 // 17
    "Frame Time: 0.0333333\n"                                                     // 18
    "1 2 3 4 5 6 7 8 9\n"                                                         // 19
    "1 2 3 4 5 6 7 8 9.5\n";                                                      // 20

// Replaces the first occurrence only, so a pattern must be long enough to pick its place: "7 8
// 9\n" finds the first frame, "7 8 9.5" the second. A pattern that is not found fails the test,
// because the unedited text would otherwise stand in for the intended case.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Keeps the first n lines with their newlines. The text must have at least n newlines: a failed
// find returns npos, and adding 1 wraps that to 0, which would start again at the top.
std::string firstLines(const std::string& text, int n)
{
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(0, at);
}

TEST(BvhReader, ReadsHierarchyAndMotion)
{
    Bvh bvh;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(kValid, "clip.bvh", &bvh, &error)) << error;
    // Two named joints give three entries, because the End Site is stored as a joint too, marked
    // end_site, with a parent but no channels. Parents are indices into this same list, and -1
    // marks the root.
    ASSERT_EQ(bvh.joints.size(), 3u);
    EXPECT_EQ(bvh.joints[0].name, "Hips");
    EXPECT_EQ(bvh.joints[0].parent, -1);
    EXPECT_EQ(bvh.joints[1].name, "Spine");
    EXPECT_EQ(bvh.joints[1].parent, 0);
    EXPECT_EQ(bvh.joints[1].offset[1], 5.5f);
    EXPECT_EQ(bvh.joints[1].channels,
              (std::vector<BvhChannel>{BvhChannel::Zrotation, BvhChannel::Xrotation,
                                       BvhChannel::Yrotation}));
    EXPECT_TRUE(bvh.joints[2].end_site);
    EXPECT_EQ(bvh.joints[2].parent, 1);
    EXPECT_TRUE(bvh.joints[2].channels.empty());
    EXPECT_EQ(bvh.channelCount(), 9);
    EXPECT_DOUBLE_EQ(bvh.frame_time, 0.0333333);
    ASSERT_EQ(bvh.n_frames, 2);
    // Index 8 is the last channel of Spine: Hips takes 0 to 5, and Spine 6 to 8.
    EXPECT_EQ(bvh.frame(1)[8], 9.5f);
}

// One bad input and the error it must give. The field what names the case in test output, line is
// the 1-based line the error must carry, and message is a fragment that may stand anywhere in it.
struct Malformed
{
    const char* what;
    std::string text;
    int line;
    const char* message;
};

// GoogleTest prints a parameter through this operator. Without it, a failure would show the raw
// bytes of the struct instead of the case's name.
std::ostream& operator<<(std::ostream& os, const Malformed& m)
{
    return os << m.what;
}

class BvhMalformed : public ::testing::TestWithParam<Malformed>
{
};

TEST_P(BvhMalformed, NamesFileLineAndWhatWasExpected)
{
    const Malformed& m = GetParam();
    Bvh bvh;
    std::string error;
    ASSERT_FALSE(vorxtools::parseBvh(m.text, "bad.bvh", &bvh, &error));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the error begins with this prefix.
    EXPECT_EQ(error.rfind("bad.bvh:" + std::to_string(m.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(m.message), std::string::npos) << error;
    // A failed parse must not hand back the joints it had read before the error.
    EXPECT_TRUE(bvh.joints.empty());
}

const std::string kText = kValid;

INSTANTIATE_TEST_SUITE_P(
    Table, BvhMalformed,
    ::testing::Values(
        Malformed{"empty file", "", 1, "expected \"HIERARCHY\""},
        Malformed{"no opening brace", replaced(kText, "\t{\n\t\tOFFSET 0 5.5", "\t\tOFFSET 0 5.5"),
                  7, "expected \"{\" after JOINT Spine, found \"OFFSET\""},
        Malformed{"no closing brace", replaced(kText, "\t}\n}\n", "\t}\n"), 15,
                  "expected \"JOINT\", \"End Site\" or \"}\" in ROOT Hips, found \"MOTION\""},
        Malformed{"channels in an End Site",
                  replaced(kText, "\t\t\tOFFSET 0 3 0\n",
                           "\t\t\tOFFSET 0 3 0\n\t\t\tCHANNELS 1 Xrotation\n"),
                  13,
                  "expected \"}\" to close the End Site of JOINT Spine (opened on line 10), found "
                  "\"CHANNELS\""},
        Malformed{"unknown channel name",
                  replaced(kText, "Zrotation Xrotation Yrotation", "Zrotation Xrot Yrotation"), 9,
                  "unknown channel name \"Xrot\" in JOINT Spine"},
        Malformed{
            "bytes a message must not echo",
            replaced(kText, "Zrotation Xrotation Yrotation", "Zrotation X\xe9\x01\\ Yrotation"), 9,
            "unknown channel name \"X\\xe9\\x01\\\\\" in JOINT Spine"},
        Malformed{"too many channels", replaced(kText, "CHANNELS 3", "CHANNELS 7"), 9,
                  "channel count of 0 to 6"},
        Malformed{"channel list cut short", replaced(kText, "CHANNELS 3", "CHANNELS 4"), 10,
                  "unknown channel name \"End\""},
        Malformed{"two numbers in OFFSET", replaced(kText, "OFFSET 0 5.5 0", "OFFSET 0 5.5"), 9,
                  "expected three numbers after OFFSET in JOINT Spine, found \"CHANNELS\""},
        Malformed{"no joint name", replaced(kText, "JOINT Spine", "JOINT"), 6,
                  "expected a joint name after \"JOINT\""},
        Malformed{
            "truncated in the hierarchy", firstLines(kText, 9), 9,
            "expected \"}\" to close JOINT Spine (opened on line 6), found the end of the file"},
        Malformed{"truncated before MOTION", firstLines(kText, 15), 15, "expected \"MOTION\""},
        Malformed{"truncated in the motion header", firstLines(kText, 17), 17,
                  "expected \"Frame Time:\""},
        Malformed{"too few values", replaced(kText, "7 8 9.5", "7 8"), 20,
                  "frame 2 has 8 values, expected 9"},
        Malformed{"too many values", replaced(kText, "7 8 9\n", "7 8 9 10\n"), 19,
                  "frame 1 has 10 values, expected 9"},
        Malformed{"Frames: larger than the lines given", replaced(kText, "Frames: 2", "Frames: 3"),
                  20, "the file ends after 2 frame lines, but \"Frames:\" on line 17 announces 3"},
        Malformed{"more lines than Frames:", replaced(kText, "Frames: 2", "Frames: 1"), 20,
                  "more frame lines than the 1 that \"Frames:\" on line 17 announces"},
        Malformed{"negative frame count", replaced(kText, "Frames: 2", "Frames: -2"), 17,
                  "expected a frame count"},
        Malformed{"zero frame time", replaced(kText, "0.0333333", "0"), 18, "positive frame time"},
        Malformed{"a word among the values", replaced(kText, "7 8 9.5", "7 eight 9.5"), 20,
                  "expected a finite number in frame 2, found \"eight\""},
        Malformed{"not a number", replaced(kText, "7 8 9.5", "7 nan 9.5"), 20, "found \"nan\""},
        Malformed{"a value beyond float", replaced(kText, "7 8 9.5", "7 1e39 9.5"), 20,
                  "found \"1e39\""},
        Malformed{"a NUL byte", replaced(kText, "Spine", std::string("Sp\0ne", 5)), 6,
                  "NUL byte"}));

// Each variant spells the same clip differently, so it must parse to the same result as the
// unedited text. A new variant has to be added to the list of pointers below, or it is built but
// not tested.
TEST(BvhReader, AcceptsLayoutVariations)
{
    Bvh reference;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(kValid, "clip.bvh", &reference, &error)) << error;

    std::string crlf;
    for (char c : kText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string mixed;
    int n_lines = 0;
    // The counter advances only at a newline, because && skips the increment for other characters.
    // Odd lines therefore end in \r\n and even lines in \n, mixing both within one file.
    for (char c : kText)
        mixed += c == '\n' && ++n_lines % 2 ? std::string("\r\n") : std::string(1, c);
    std::string spaces;
    for (char c : kText) spaces += c == '\t' ? std::string("    ") : std::string(1, c);
    // Puts a line holding only a space and a tab after each line, so between the frame lines as
    // well as in the hierarchy.
    std::string blank_lines;
    for (char c : kText) blank_lines += c == '\n' ? std::string("\n \t\n") : std::string(1, c);
    const std::string braces_on_the_line = replaced(replaced(kText, "ROOT Hips\n{", "ROOT Hips {"),
                                                    "JOINT Spine\n\t{", "JOINT Spine\t{");
    // The second edit lands on the CHANNELS line of Hips, the first line that ends in Xrotation;
    // the one of Spine ends in Yrotation.
    const std::string trailing_blanks =
        replaced(replaced(kText, "9.5\n", "9.5 \t \n"), "Xrotation\n", "Xrotation \n");
    // The last frame line must count as complete when the end of the file, not a newline, ends it.
    const std::string no_final_newline = kText.substr(0, kText.size() - 1);
    // The same numbers in other notations: 0.3E+1 is 3 and 95e-1 is 9.5. Only -0.0e+0 differs from
    // the reference, in the sign of its zero.
    const std::string exponents =
        replaced(replaced(kText, "1 2 3 4 5 6 7 8 9.5", "1e0 +2 0.3E+1 4 5 6 7 8 95e-1"),
                 "OFFSET 0 5.5 0", "OFFSET 0 5.5e-000 -0.0e+0");
    const std::string keywords_in_other_case = replaced(kText, "End Site", "end site");
    const std::string byte_order_mark = "\xEF\xBB\xBF" + kText;

    for (const std::string* text : std::vector<const std::string*>{
             &crlf, &mixed, &spaces, &blank_lines, &braces_on_the_line, &trailing_blanks,
             &no_final_newline, &exponents, &keywords_in_other_case, &byte_order_mark}) {
        Bvh bvh;
        ASSERT_TRUE(vorxtools::parseBvh(*text, "clip.bvh", &bvh, &error)) << error << "\n" << *text;
        // The addresses in the list tell the variants apart. Here the negative zero is checked by
        // its bits, since == holds between 0.0f and -0.0f, and is then set to the reference's
        // positive zero so that the comparison below does not depend on the sign.
        if (text == &exponents) {
            EXPECT_EQ(bvh.joints[1].offset[1], 5.5f);
            EXPECT_EQ(bits(bvh.joints[1].offset[2]), bits(-0.0f));
            bvh.joints[1].offset[2] = 0.0f;
        }
        expectSameClip(reference, bvh);
    }
}

// Underflow is accepted where overflow is an error: 1e-50 lies below the smallest float and reads
// as zero with its sign kept. 16777217 is 2^24 + 1, halfway between two floats, and the tie goes
// to 16777216. 1.17549435e-38 is the smallest normal float and must not be flushed to zero. The
// replacement line keeps nine values, as the frame needs.
TEST(BvhReader, ReadsTinyValuesAsZeroAndKeepsExactFloats)
{
    const std::string text =
        replaced(kText, "1 2 3 4 5 6 7 8 9.5", "1e-50 -1e-50 0.1 16777217 1.17549435e-38 6 7 8 9");
    Bvh bvh;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(text, "clip.bvh", &bvh, &error)) << error;
    const float* f = bvh.frame(1);
    EXPECT_EQ(bits(f[0]), bits(0.0f));
    EXPECT_EQ(bits(f[1]), bits(-0.0f));
    EXPECT_EQ(f[2], 0.1f);
    EXPECT_EQ(f[3], 16777216.0f);  // rounded once, to even
    EXPECT_EQ(f[4], 1.17549435e-38f);
}

TEST(BvhReader, ReportsUnreadableFiles)
{
    Bvh bvh;
    std::string error;
    EXPECT_FALSE(vorxtools::readBvhFile("/nonexistent/clip.bvh", &bvh, &error));
    EXPECT_EQ(error.rfind("/nonexistent/clip.bvh: cannot open", 0), 0u) << error;
    // The root directory exists but is no file, so this takes a different path from the missing
    // file above. Neither message has a line number, as no text has been parsed.
    EXPECT_FALSE(vorxtools::readBvhFile("/", &bvh, &error));
    EXPECT_EQ(error, "/: not a regular file");
}

// Builds a single chain of joints 200000 deep below the root. Code that recursed once per level
// could run out of stack here, and formatting and parsing the result again puts the writer to the
// same trial. The text also shows that a joint with zero channels, a chain without an End Site and
// a motion of zero frames are accepted.
TEST(BvhReader, DeepNestingDoesNotExhaustTheStack)
{
    const int depth = 200000;
    std::string text = "HIERARCHY\nROOT j\n{\nOFFSET 0 0 0\nCHANNELS 0\n";
    for (int i = 0; i < depth; ++i) text += "JOINT j\n{\nOFFSET 0 1 0\nCHANNELS 1 Xrotation\n";
    // One more closing brace than the loop above has joints, for the root.
    for (int i = 0; i <= depth; ++i) text += "}\n";
    text += "MOTION\nFrames: 0\nFrame Time: 1\n";
    Bvh bvh;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(text, "deep.bvh", &bvh, &error)) << error;
    EXPECT_EQ(bvh.joints.size(), std::size_t(depth) + 1);
    Bvh again;
    ASSERT_TRUE(vorxtools::parseBvh(vorxtools::formatBvh(bvh), "again.bvh", &again, &error))
        << error;
    expectSameClip(bvh, again);
}

// Applies one to four random edits to the valid clip in each trial. The fixed seed makes mt19937
// give the same sequence in each run, so a failing trial can be repeated. Changing the order or
// number of the random() calls changes the inputs that follow.
TEST(BvhReader, DamagedFilesGiveErrorsNotCrashes)
{
    std::mt19937 random(11);
    const std::string alphabet =
        "{}\n\r\t 0123456789.-+eE:ROOTJOINTEndSiteOFFSETCHANNELSMOTIONFrames";
    int n_accepted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text = kText;
        const int n_edits = 1 + int(random() % 4);
        // An edit can empty the text, and the remainder by text.size() below would then divide by
        // zero, so the edits stop there.
        for (int e = 0; e < n_edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 4) {
                case 0:
                    // erase() stops at the end of the string, so the count may reach past it.
                    text.erase(at, 1 + random() % 8);
                    break;
                case 1:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                case 2:
                    text[at] = char(random() % 256);
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        Bvh bvh;
        std::string error;
        // An edit may leave a valid file, for instance by changing one digit, so acceptance is no
        // failure. What must then hold is that the values fill whole frames.
        if (vorxtools::parseBvh(text, "bad.bvh", &bvh, &error)) {
            ++n_accepted;
            EXPECT_EQ(bvh.values.size(),
                      std::size_t(bvh.n_frames) * std::size_t(bvh.channelCount()));
        } else {
            EXPECT_EQ(error.rfind("bad.bvh:", 0), 0u) << error;
            // The error must stay on one line even when the damaged text it quotes contains a
            // newline.
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    // At least one trial must have been rejected, or the error branch above was not exercised.
    EXPECT_LT(n_accepted, 3000);
}

// Drawing bit patterns rather than values spreads the test over all exponents, subnormals and both
// signs. About 1 pattern in 256 is an infinity or a NaN and is skipped, which leaves some 99600 of
// the 100000. The floor of 90000 catches a loop that skips far more than that.
TEST(BvhWriter, FloatsReadBackBitForBit)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> any;
    int n_checked = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t u = any(random);
        float f;
        std::memcpy(&f, &u, sizeof f);
        if (!std::isfinite(f)) continue;
        const std::string text = vorxtools::formatBvhFloat(f);
        float back = 0.0f;
        ASSERT_EQ(std::sscanf(text.c_str(), "%f", &back), 1);
        // Comparing bits also catches a lost sign on zero, which == would let through.
        ASSERT_EQ(bits(back), u) << text;
        ++n_checked;
    }
    EXPECT_GT(n_checked, 90000);
    // The text must be short as well as exact: no decimal point for a whole number, and "0.1"
    // rather than the longer digits of the float's exact value.
    EXPECT_EQ(vorxtools::formatBvhFloat(-21.0f), "-21");
    EXPECT_EQ(vorxtools::formatBvhFloat(0.1f), "0.1");
}

TEST(BvhWriter, WritesWhatItReads)
{
    Bvh bvh;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(kValid, "clip.bvh", &bvh, &error)) << error;
    const std::string text = vorxtools::formatBvh(bvh);
    // The fragment fixes the writer's layout from Spine to the first frame, with tabs that follow
    // the nesting. The second frame is left to the comparison after reading the text back.
    EXPECT_NE(
        text.find(
            "\tJOINT Spine\n\t{\n\t\tOFFSET 0 5.5 0\n\t\tCHANNELS 3 Zrotation Xrotation Yrotation\n"
            "\t\tEnd Site\n\t\t{\n\t\t\tOFFSET 0 3 0\n\t\t}\n\t}\n}\nMOTION\nFrames: 2\n"
            "Frame Time: 0.0333333\n1 2 3 4 5 6 7 8 9\n"),
        std::string::npos)
        << text;
    Bvh again;
    ASSERT_TRUE(vorxtools::parseBvh(text, "again.bvh", &again, &error)) << error;
    expectSameClip(bvh, again);
}

TEST(BuiltinHumanoid, IsAWholeClipThatLoopsSmoothly)
{
    const Bvh bvh = vorxtools::builtinHumanoid();
    int n_joints = 0;
    // Adding the negated flag counts the joints that are not End Sites.
    for (const auto& j : bvh.joints) n_joints += !j.end_site;
    EXPECT_GE(n_joints, 18);
    EXPECT_LE(n_joints, 24);
    EXPECT_GT(bvh.n_frames, 1);
    ASSERT_EQ(bvh.values.size(), std::size_t(bvh.n_frames) * std::size_t(bvh.channelCount()));
    // The step from the last frame to the first is no larger than the steps
    // within the clip.
    const int n = bvh.channelCount();
    // The largest absolute change of a single channel between frames a and b. Values are compared
    // as they stand, without wrapping angles, so going from 359 to 0 counts as 359.
    auto step = [&](int a, int b) {
        float d = 0.0f;
        for (int k = 0; k < n; ++k) d = std::max(d, std::fabs(bvh.frame(a)[k] - bvh.frame(b)[k]));
        return d;
    };
    float largest = 0.0f;
    for (int i = 1; i < bvh.n_frames; ++i) largest = std::max(largest, step(i - 1, i));
    // A clip that stood still would meet the loop check below trivially, with 0 on both sides, so
    // some motion is required first.
    EXPECT_GT(largest, 0.0f);
    // The 1 percent of slack allows for rounding when the closing step is as large as the largest
    // inner one.
    EXPECT_LE(step(bvh.n_frames - 1, 0), largest * 1.01f);

    Bvh again;
    std::string error;
    ASSERT_TRUE(vorxtools::parseBvh(vorxtools::formatBvh(bvh), "humanoid.bvh", &again, &error))
        << error;
    expectSameClip(bvh, again);
}

// The sample clips, with the figures their notes give.
struct SampleClip
{
    const char* file;
    // Counts named joints only; End Sites have their own figure, although a parsed clip keeps both
    // in one list.
    int n_joints;
    int n_end_sites;
    int n_channels;
    int n_frames;
};

TEST(BvhReader, ReadsTheSampleClipsAndWritesThemBack)
{
    const std::filesystem::path folder =
        std::filesystem::path(VORX_SOURCE_DIR) / ".." / "shared" / "data" / "bvh";
    // Without the sample folder the test is reported as skipped, not failed, and returns here.
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
    // The channel figures fit a root of six channels and three for each other joint: 6 + 30 * 3 is
    // 96 for 31 joints, and 6 + 22 * 3 is 72 for 23.
    const SampleClip clips[] = {{"cmu_small_clip_75f.bvh", 31, 7, 96, 75},
                                {"pymo_walk_xyz_order.bvh", 23, 7, 72, 1064},
                                {"cmu_01_01_large.bvh", 31, 7, 96, 2752},
                                {"cmu_131_01_mixed_eol.bvh", 31, 7, 96, 994}};
    for (const SampleClip& clip : clips) {
        // Adds the file name to failures inside this iteration, which otherwise would not say
        // which clip they concern.
        SCOPED_TRACE(clip.file);
        Bvh bvh;
        std::string error;
        ASSERT_TRUE(vorxtools::readBvhFile((folder / clip.file).string(), &bvh, &error)) << error;
        int n_end_sites = 0;
        for (const auto& j : bvh.joints) n_end_sites += j.end_site;
        EXPECT_EQ(int(bvh.joints.size()) - n_end_sites, clip.n_joints);
        EXPECT_EQ(n_end_sites, clip.n_end_sites);
        EXPECT_EQ(bvh.channelCount(), clip.n_channels);
        EXPECT_EQ(bvh.n_frames, clip.n_frames);
        Bvh again;
        ASSERT_TRUE(vorxtools::parseBvh(vorxtools::formatBvh(bvh), "again.bvh", &again, &error))
            << error;
        expectSameClip(bvh, again);
    }
}

}  // namespace
