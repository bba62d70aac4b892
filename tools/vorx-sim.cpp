// vorx-sim: a streaming server to develop against without the capture
// system. See usage() for the options and exit codes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Nk/socket_c.h"
#include "bvh.h"
#include "humanoid.h"
#include "simskeleton.h"
#include "simulator.h"
#include "text.h"

namespace {

// The usage() text lists the same numbers, so the two have to change together.
enum ExitCode
{
    kExitOk = 0,
    kExitUsage = 1,
    kExitBadClip = 2,
    kExitCannotListen = 3,
};

// Limits both --fps and the rate that follows from a clip's own Frame Time. It equals one frame
// every 10 microseconds.
constexpr double kMaxFrameRate = 100000.0;

// The limits and defaults are written out as text here, so they need updating whenever the option
// parsing in main() changes.
void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-sim [--bvh FILE] [--bind ADDRESS] [--fps RATE] [--events SECONDS]\n"
        "                [--max-queue MIB] [--quiet]\n"
        "\n"
        "A streaming server simulator on TCP port 4161. Every client gets the header,\n"
        "the on-line state and the skeleton; a client that asks for streaming gets\n"
        "frames from the clip's current position until it asks to stop. Marks go back\n"
        "to every client. The clip loops and plays while at least one client streams.\n"
        "\n"
        "  --bvh FILE         stream this BVH clip (default: a built-in humanoid of 21\n"
        "                     joints walking in place, 60 frames per second)\n"
        "  --bind ADDRESS     listen on this address (default 127.0.0.1)\n"
        "  --fps RATE         frames per second instead of the clip's frame time\n"
        "  --events SECONDS   every SECONDS, send the next of: a start mark, an end mark,\n"
        "                     a joint attach request, a joint property value, off-line,\n"
        "                     on-line (to exercise every hook of a client)\n"
        "  --max-queue MIB    drop a client that stops reading once this much is queued\n"
        "                     for it (default 4)\n"
        "  --quiet            log only problems, not connections and requests\n"
        "  --help             show this text\n"
        "\n"
        "Stops cleanly on SIGINT (Ctrl-C) or SIGTERM; on Windows on Ctrl-C, Ctrl-Break\n"
        "or the console window closing.\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped by one of those\n"
        "  1  bad command line\n"
        "  2  the BVH file cannot be read or streamed\n"
        "  3  cannot listen on the address (for example: another server is running)\n",
        out);
}

}  // namespace

// Everything that can be wrong with the command line or the clip is checked before listening, so
// no client can connect to a simulator that then gives up.
int main(int argc, char** argv)
{
    vorxtools::SimulatorOptions options;
    NkStandardStreamsAsIs();
    std::string bvh_path;
    // An option that takes a value consumes the next argument by advancing i. When an option is
    // repeated, the last value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        // Receives the parsed value first; options change only after parsePositive() has accepted
        // it.
        double number = 0.0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--quiet") {
            options.verbose = false;
        } else if (arg == "--bvh" && has_value) {
            bvh_path = argv[++i];
        } else if (arg == "--bind" && has_value) {
            options.bind_address = argv[++i];
        } else if (arg == "--fps" && has_value) {
            if (!vorxtools::parsePositive(argv[++i], kMaxFrameRate, &number)) {
                std::fprintf(stderr,
                             "vorx-sim: --fps takes a rate above 0 and up to 100000, not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
            options.frame_rate = number;
        } else if (arg == "--events" && has_value) {
            if (!vorxtools::parsePositive(argv[++i], 86400.0, &number)) {
                std::fprintf(stderr,
                             "vorx-sim: --events takes a number of seconds above 0, not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
            options.event_period = number;
        } else if (arg == "--max-queue" && has_value) {
            if (!vorxtools::parsePositive(argv[++i], 4096.0, &number)) {
                std::fprintf(stderr,
                             "vorx-sim: --max-queue takes MiB above 0 and up to 4096, not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
            // Converts MiB to bytes after the range check. Fractions are allowed: 0.5 gives 524288
            // bytes.
            options.max_queued_bytes = std::size_t(number * 1048576.0);
        } else {
            // An option that needs a value but stands last fails its has_value test above and ends
            // up here. This check lets the message say that the value is missing instead of
            // calling the option unknown.
            const bool takes_value = arg == "--bvh" || arg == "--bind" || arg == "--fps" ||
                                     arg == "--events" || arg == "--max-queue";
            std::fprintf(stderr, "vorx-sim: %s \"%s\"; see vorx-sim --help\n",
                         takes_value ? "missing value for" : "unknown argument", arg.c_str());
            return kExitUsage;
        }
    }

    vorxtools::Bvh clip;
    std::string error;
    // Names the clip in messages; it is replaced by the path once a file has been read.
    std::string clip_name = "the built-in humanoid";
    if (bvh_path.empty()) {
        clip = vorxtools::builtinHumanoid();
    } else {
        if (!vorxtools::readBvhFile(bvh_path, &clip, &error)) {
            std::fprintf(stderr, "vorx-sim: %s\n", error.c_str());
            return kExitBadClip;
        }
        clip_name = bvh_path;
    }
    // Applies to either source, and comes before the Frame Time is looked at, since a clip without
    // frames cannot be streamed at any rate.
    if (clip.n_frames == 0) {
        std::fprintf(stderr, "vorx-sim: %s: the clip has no frames to stream\n", clip_name.c_str());
        return kExitBadClip;
    }
    // Skipped when --fps is given, because the clip's own Frame Time is then not used. A Frame
    // Time of 0.000005 s would mean 200000 frames a second and is refused. A Frame Time of 0 is
    // refused too, which keeps the division for fps below from dividing by zero.
    if (options.frame_rate == 0.0 && clip.frame_time < 1.0 / kMaxFrameRate) {
        std::fprintf(
            stderr,
            "vorx-sim: %s: a Frame Time of %g s is more than %g frames a second; give --fps\n",
            clip_name.c_str(), clip.frame_time, kMaxFrameRate);
        return kExitBadClip;
    }
    VORXClass::AnimationData skeleton;
    // A clip that was read without error can still fail to convert into a skeleton; that counts as
    // a bad clip as well.
    if (!vorxtools::skeletonFromBvh(clip, &skeleton, &error)) {
        std::fprintf(stderr, "vorx-sim: %s: %s\n", clip_name.c_str(), error.c_str());
        return kExitBadClip;
    }

    // Set up before listen() and run(), so that a stop request is already caught when the first
    // client can connect.
    NkStopRequestsCatch(NkStopEndsWaits);

    // Used only for the message below; the simulator gets the rate through options. A Frame Time
    // of 0.02 s shows as 50 fps.
    const double fps = options.frame_rate > 0.0 ? options.frame_rate : 1.0 / clip.frame_time;
    // The skeleton is moved from and must not be used after this line. The clip is passed as it is
    // and is still read below for the counts.
    vorxtools::Simulator simulator(clip, std::move(skeleton), options, stderr);
    bool in_use = false;
    // Failing here usually means that the address cannot be used, for example because another
    // server holds the port; the process ends before any client is served.
    if (!simulator.listen(&error, &in_use)) {
        std::fprintf(stderr, "vorx-sim: %s\n", error.c_str());
        return kExitCannotListen;
    }
    int n_joints = 0;
    // Adds 1 for each entry that is not an End Site, because clip.joints holds both kinds. With 26
    // entries, 5 of them End Sites, the message says 21 joints and 5 End Sites.
    for (const auto& j : clip.joints) n_joints += !j.end_site;
    std::fprintf(
        stderr,
        "vorx-sim: streaming %s: %d joints, %zu End Sites, %d channels, %d frames at %g fps\n",
        clip_name.c_str(), n_joints, clip.joints.size() - std::size_t(n_joints),
        clip.channelCount(), clip.n_frames, fps);
    // Serves the clients until a stop request ends it. Its return counts as a normal end, so the
    // exit code is kExitOk.
    simulator.run();
    return kExitOk;
}
