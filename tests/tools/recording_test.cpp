// What vorx-record does without a server: the estimated frame time, and the
// end of a recording when it fails.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recording.h"

namespace {

using vorxtools::estimateFrameTime;
using vorxtools::Recording;

TEST(FrameTime, WholeRatesAreExactAndOthersStable)
{
    struct Case
    {
        int n_frames;
        double seconds;
        double frame_time;
    };
    const Case cases[] = {
        // 125 frames a second, arriving a little late: exactly 1/125.
        {1000, 8.003, 0.008},
        {1000, 7.997, 0.008},
        // Any whole rate, not only the common ones; low rates too.
        {97, 1.0015, 1.0 / 97},
        {10, 10.02, 1.0},
        {400, 2.0, 1.0 / 200},
        // Between whole rates: four significant digits, the same for a
        // slightly different measurement.
        {25, 10.0, 0.4},
        {25, 10.0004, 0.4},
        {1234, 100.0, 0.08104},
        {1234, 100.001, 0.08104},
        // Nothing to tell it from.
        {0, 1.0, 0.0},
        {10, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_frames) + " frames in " + std::to_string(c.seconds) + " s");
        EXPECT_EQ(estimateFrameTime(5, 5 + c.n_frames, c.seconds), c.frame_time);
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One joint with three translation channels.
vorx::SkeletonData oneJoint()
{
    vorx::SkeletonData skeleton;
    skeleton.channel_count = 3;
    vorx::JointData joint;
    joint.name = "Hips";
    joint.rotation_order = {{vorx::Axis::Z, vorx::Axis::X, vorx::Axis::Y}};
    for (int c = 0; c < 3; ++c) {
        vorx::Transform t;
        t.type = vorx::TransformType::Translation;
        t.axis = vorx::Axis::Value(c);
        t.channel_number = std::int16_t(c);
        joint.transforms.push_back(t);
    }
    skeleton.joints.push_back(joint);
    return skeleton;
}

// The end of a recording failing in each of its steps: writing the whole
// file (a file size limit the frames fit under and the header does not) or
// giving it its name (a folder took the name). Each keeps FILE.part as it was,
// leaves no partial file and says where the frames are. Run in a child
// process, which the limit would otherwise outlive.
TEST(RecordingEnd, AFailureKeepsTheFramesWhereTheyAre)
{
    struct Case
    {
        const char* file;
        bool size_limit;  // else a folder in the way
    };
    const Case cases[] = {
        {"limited.bvh", true},
        {"folder.bvh", false},
        {"folder.csv", false},
    };
    char pattern[] = "/tmp/vorx-recording-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        const std::string error_file = path + ".error";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            Recording::Format format;
            Recording recording;
            std::string error;
            if (!Recording::formatOf(path, &format) ||
                recording.open(path, format, &error) != Recording::Opened)
                _exit(2);
            std::vector<std::string> warnings;
            recording.setSkeleton(oneJoint(), &warnings);
            for (int i = 0; i < 500; ++i) {
                const float f = float(i);
                if (!recording.addFrame(i, {f, f / 3.0f, -f}, vorx::Timecode(), &error)) _exit(3);
            }
            if (!recording.flush(&error)) _exit(3);
            // What the frames were, for the parent to compare.
            std::filesystem::copy_file(path + ".part", path + ".before");
            if (c.size_limit) {
                struct rlimit limit;
                getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = rlim_t(std::filesystem::file_size(path + ".part") + 16);
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
            } else {
                std::filesystem::create_directory(path);
            }
            if (recording.finish(0.01, &error)) _exit(5);
            std::ofstream(error_file) << error;  // well below the limit
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no open, 3: no frames, 4: no limit, 5: no failure";
        const std::string error = readFile(error_file);
        EXPECT_NE(error.find("the frames are kept in " + path + ".part"), std::string::npos)
            << error;
        if (c.size_limit) {
            EXPECT_NE(error.find(path + ".whole.part: File too large"), std::string::npos) << error;
        }
        const std::string kept = readFile(path + ".part");
        EXPECT_EQ(kept, readFile(path + ".before"));
        // The frames, and for CSV the header line.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'),
                  std::string(c.file).find(".csv") != std::string::npos ? 501 : 500);
        EXPECT_FALSE(std::filesystem::exists(path + ".whole.part"));
        EXPECT_TRUE(c.size_limit ? !std::filesystem::exists(path)
                                 : std::filesystem::is_empty(path));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
