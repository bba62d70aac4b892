// vorx-record: records a stream to a BVH or CSV file. See usage().
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording.h"
#include "vorxsdkclient.h"
#include "toolclient.h"

using namespace vorxtools;

namespace {

// The usage() text prints these exit codes as plain numbers, so a changed value has to be changed
// there too.
constexpr int kExitCannotWrite = 4;
constexpr int kExitNoSkeleton = 5;
constexpr int kExitPartExists = 7;

// Seconds between two flushes of the recording while the event loop runs. A write error that only
// shows on flushing is noticed at this pace.
constexpr double kFlushPeriod = 0.5;
// The last resort for the BVH Frame Time, when --frame-time is not given and the frames give no
// estimate.
constexpr double kDefaultFrameTime = 1.0 / 30.0;

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-record HOST -o FILE [--frames N] [--seconds S] [--frame-time T]\n"
        "                   [--connect-timeout S]\n"
        "\n"
        "Records the stream of the server on HOST (port 4161) into FILE:\n"
        "  FILE.bvh  the hierarchy rebuilt from the skeleton, one MOTION line per frame\n"
        "  FILE.csv  a header of joint.channel names, then one row per frame with its\n"
        "            frame number, timecode (HH:MM:SS:FF, empty when none) and time\n"
        "            (seconds since the first frame arrived)\n"
        "It asks for streaming once the server is on-line. The frames are written to\n"
        "FILE.part as they come; at the end the whole file is written, synced and\n"
        "renamed to FILE, and only then is FILE.part removed. So FILE is always whole,\n"
        "and when writing fails (a full disk) FILE.part keeps the frames (for BVH its\n"
        "MOTION lines, without the header; the last line may be cut short).\n"
        "\n"
        "  -o FILE          where to write (.bvh or .csv)\n"
        "  --frames N       stop after N frames\n"
        "  --seconds S      stop S seconds after starting\n"
        "  --frame-time T   the BVH Frame Time, in seconds (default: estimated from the\n"
        "                   frame numbers and arrival times: a whole number of frames\n"
        "                   a second when within 0.3% of one)\n"
        "  --connect-timeout S\n"
        "                   give up when the server has not accepted the connection\n"
        "                   within S seconds, or then not sent its header within S\n"
        "                   seconds (default 10)\n"
        "  --help           show this text\n"
        "Without --frames or --seconds it records until Ctrl-C (or SIGTERM; on Windows\n"
        "also Ctrl-Break or closing the console, which count as SIGTERM). Progress\n"
        "goes to standard error when that is a terminal.\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped by --frames, --seconds, Ctrl-C or SIGTERM; FILE written\n"
        "  1  bad command line\n"
        "  2  cannot connect (no server, no answer within the connect timeout, a host\n"
        "     that does not resolve, a bad header)\n"
        "  3  the connection was lost; FILE holds the frames received until then\n"
        "  4  FILE cannot be written (checked before connecting, while recording and\n"
        "     at the end); the message says whether FILE.part keeps frames\n"
        "  5  no skeleton arrived (or Ctrl-C or SIGTERM came first); nothing written\n"
        "  6  no header from the server within the connect timeout; nothing written\n"
        "  7  FILE.part exists already (it may keep an earlier take's frames); it is\n"
        "     left alone and nothing is recorded\n",
        out);
}

// The callbacks only store state; main() polls it through done(), established() and writeFailed()
// and does all the ending. No callback disconnects or finishes the file, so the order of shutdown
// stays in one place.
class Recorder : public vorx::Client
{
public:
    // The recording is not owned and must outlive this object. A max_frames of 0 means no limit.
    Recorder(Recording* recording, long long max_frames)
        : _recording(recording), _max_frames(max_frames)
    {
    }

    bool established() const { return _established; }
    // Set when the recording has ended on its own: enough frames, a changed
    // skeleton or a write error.
    bool done() const { return _done; }
    // For write errors found outside the callbacks, such as a failed periodic flush. Setting both
    // flags matters: _done ends the event loop, and _write_failed sends main() to the branch that
    // returns kExitCannotWrite.
    void writeFailedWith(const std::string& failure)
    {
        _done = _write_failed = true;
        _failure = failure;
    }
    bool writeFailed() const { return _write_failed; }
    const std::string& failure() const { return _failure; }

    void tick()
    {
        // Sends the request that onLineChanged() noted. The flag is cleared first, so one change
        // to on-line leads to one request. If the server is off-line again by now, the flag stays
        // set and the request waits for a later round.
        if (_want_streaming && isOnLine() && !isStreaming()) {
            _want_streaming = false;
            beginStreaming();
        }
    }

    // The frame time the frames arrived at, 0 when unknown.
    double estimatedFrameTime() const
    {
        // Uses the server's frame numbers rather than the count of recorded frames, so gaps in the
        // numbers still count as elapsed frames. Frames 100 to 400 over 10.02 s are 300 steps, or
        // 29.94 a second, which is within 0.3% of 30 and so becomes 1/30 s. With a single frame
        // both ends are equal and there is no span to measure.
        return estimateFrameTime(_first_frame, _last_frame,
                                 secondsBetween(_first_time, _last_time));
    }

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        // A connect ended by the time limit or a stop signal gets its own message from cutShort in
        // main(), so a second one is held back here.
        if (connectCutShort()) return;
        std::fprintf(stderr, "vorx-record: %s\n", printable(message).c_str());
    }

    // Never reset, not even when the connection closes: main() relies on it afterwards to tell a
    // lost connection from one that was never accepted.
    void connectionEstablished() override { _established = true; }
    void connectionClosed() override {}

    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        // Until the first frame is recorded, a newer skeleton simply replaces the one before.
        // After that the recorded frames depend on it, so a different skeleton ends the recording,
        // while the same one sent again changes nothing.
        if (_recording->frameCount() == 0) {
            std::vector<std::string> warnings;
            _recording->setSkeleton(skeleton, &warnings);
            for (const std::string& w : warnings)
                std::fprintf(stderr, "vorx-record: warning: %s\n", w.c_str());
        } else if (!sameSkeleton(skeleton, _recording->skeleton())) {
            std::fprintf(stderr, "vorx-record: the skeleton changed; the recording ends here\n");
            // Only _done is set, not _write_failed, so main() still finishes the file with the
            // frames received so far and returns kExitOk.
            _done = true;
        }
    }

    void attachJoint(const vorx::String&, const vorx::String&) override {}
    void setJointPropertyValue(const vorx::String&, const vorx::String&,
                               const vorx::String&) override
    {
    }

    void onLineChanged() override
    {
        // Only notes the wish; tick() makes the request from the event loop, outside this
        // callback.
        if (isOnLine() && !isStreaming()) _want_streaming = true;
    }

    void streamingChanged() override {}

    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        // More frames may arrive before the event loop looks at done(). Dropping them here keeps
        // --frames N at exactly N and keeps frames of a changed skeleton out of the file. Frames
        // that come before a skeleton are dropped as well.
        if (_done || !_recording->hasSkeleton()) return;
        // Read once, so the time stored with the frame and the one used for the estimate agree.
        const Clock::time_point now = Clock::now();
        // Must run before addFrame(), which raises the count and needs _first_time: the first
        // frame then gets a time of exactly 0 s.
        if (_recording->frameCount() == 0) {
            _first_frame = frame;
            _first_time = now;
        }
        if (!_recording->addFrame(frame, values, timecode, &_failure,
                                  secondsBetween(_first_time, now))) {
            // Returns before _last_frame and _last_time are updated, so these describe the last
            // frame that was added. The message is already in _failure.
            _done = true;
            _write_failed = true;
            return;
        }
        _last_frame = frame;
        _last_time = now;
        // The count includes the frame just added: with --frames 3 the third frame sets _done.
        if (_max_frames > 0 && _recording->frameCount() >= _max_frames) _done = true;
    }

    void markReceived(int number, const vorx::String& name) override
    {
        // Marks are only reported, not recorded; the frame count shows where in the take the mark
        // fell.
        std::fprintf(stderr, "vorx-record: mark %d \"%s\" after %d frames\n", number,
                     printable(name).c_str(), _recording->frameCount());
    }

private:
    Recording* _recording;
    long long _max_frames;
    bool _established = false;
    bool _done = false;
    bool _write_failed = false;
    bool _want_streaming = false;
    // Filled by addFrame() or writeFailedWith(); main() reads it only when writeFailed() is true.
    std::string _failure;
    // The first and last frame numbers and times mean something only once a frame has been
    // recorded.
    int _first_frame = 0;
    int _last_frame = 0;
    Clock::time_point _first_time;
    Clock::time_point _last_time;
};

// The end of a recording that got no skeleton: nothing is written.
int noSkeleton(Recording* recording, const std::string& host)
{
    // Reached both when a stop signal cuts the connect short and at the end of a run without a
    // skeleton. The two messages differ, but the exit code is the same.
    if (stopRequested())
        std::fprintf(stderr,
                     "vorx-record: stopped by %s before a skeleton arrived from %s; "
                     "nothing written\n",
                     stopSignalName(), printable(host).c_str());
    else
        std::fprintf(stderr, "vorx-record: no skeleton arrived from %s; nothing written\n",
                     printable(host).c_str());
    // There are no frames to save, and a leftover FILE.part would make the next run end with
    // kExitPartExists.
    recording->discard();
    return kExitNoSkeleton;
}

}  // namespace

int main(int argc, char** argv)
{
    writeOutputAsIs();
    std::string host, path;
    // Zero stands for "not given" in all three; parsePositive() accepts only values above 0, so a
    // user cannot enter it.
    double seconds = 0.0, frame_time = 0.0, frames = 0.0;
    double connect_seconds = kDefaultConnectSeconds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null for the last argument, so an option without its value falls through to the final
        // else. Otherwise the next argument is taken as the value even when it starts with a dash.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "-o" && value) {
            path = argv[++i];
        } else if (arg == "--frames" && value) {
            // The round trip through long long rejects fractions: 2.5 becomes 2.0 and differs. The
            // limit of 2e9 is tested first, which keeps the cast in range and the number within a
            // 32-bit int, the type used to print frameCount().
            if (!parsePositive(argv[++i], 2e9, &frames) || frames != double((long long)frames)) {
                std::fprintf(stderr,
                             "vorx-record: --frames takes a whole number above 0, not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
        } else if (arg == "--seconds" && value) {
            if (!parsePositive(argv[++i], 1e9, &seconds)) {
                std::fprintf(
                    stderr,
                    "vorx-record: --seconds takes a number of seconds above 0, not \"%s\"\n",
                    argv[i]);
                return kExitUsage;
            }
        } else if (arg == "--connect-timeout" && value) {
            if (!parsePositive(argv[++i], 1e6, &connect_seconds)) {
                std::fprintf(stderr,
                             "vorx-record: --connect-timeout takes a number of seconds above 0, "
                             "not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
        } else if (arg == "--frame-time" && value) {
            if (!parsePositive(argv[++i], 3600.0, &frame_time)) {
                std::fprintf(stderr,
                             "vorx-record: --frame-time takes seconds above 0, not \"%s\"\n",
                             argv[i]);
                return kExitUsage;
            }
        } else if (arg.rfind("-", 0) != 0 && host.empty()) {
            // Searching backwards from position 0 tests for a leading dash only. A second bare
            // word finds host already filled and is reported as an unknown argument.
            host = arg;
        } else {
            std::fprintf(stderr, "vorx-record: %s \"%s\"; see vorx-record --help\n",
                         value ? "unknown argument" : "unknown argument or missing value",
                         arg.c_str());
            return kExitUsage;
        }
    }
    Recording::Format format;
    if (host.empty() || path.empty()) {
        std::fprintf(stderr, "vorx-record: give HOST and -o FILE; see vorx-record --help\n");
        return kExitUsage;
    }
    if (!Recording::formatOf(path, &format)) {
        std::fprintf(stderr, "vorx-record: %s: the file name must end in .bvh or .csv\n",
                     path.c_str());
        return kExitUsage;
    }
    // A file size limit fails a write then, as a full disk does, instead of
    // ending the program with the frames unsaid.
    installStopSignals();

    Recording recording;
    std::string error;
    // Opened before connecting, so a bad path or an existing FILE.part is found before any frame
    // is at stake. Neither failure calls discard(), which leaves an earlier take's FILE.part
    // alone.
    switch (recording.open(path, format, &error)) {
        case Recording::Opened:
            break;
        case Recording::CannotWrite:
            std::fprintf(stderr, "vorx-record: %s\n", error.c_str());
            return kExitCannotWrite;
        case Recording::PartExists:
            std::fprintf(stderr, "vorx-record: %s\n", error.c_str());
            return kExitPartExists;
    }
    Recorder recorder(&recording, (long long)frames);
    // Taken before connecting, so the time spent connecting counts towards --seconds: with
    // --seconds 10 and a connect of 3 s, 7 s remain for recording.
    const Clock::time_point start = Clock::now();
    bool timed_out = false;
    // The connect may not outlast the whole run: --seconds 5 with a timeout of 10 gives 5. Without
    // --seconds the connect timeout applies alone.
    const double limit = seconds > 0.0 ? std::min(seconds, connect_seconds) : connect_seconds;
    const auto timedOut = [&] {
        std::fprintf(stderr, "vorx-record: no answer from %s within %s s\n",
                     printable(host).c_str(), secondsText(limit).c_str());
    };
    // Gives the exit code for a connect that is cut short, by the time limit or else by a stop
    // request. The cast makes both returns an int, as the deduced return type of a lambda
    // requires.
    const auto cutShort = [&](bool by_time) {
        if (by_time) {
            timedOut();
            recording.discard();
            return int(kExitCannotConnect);
        }
        return noSkeleton(&recording, host);
    };
    // A connect that failed after a stop request is not reported as "cannot connect"; control goes
    // on to the event loop and the common ending below.
    if (!connectWithin(recorder, host.c_str(), limit, &timed_out, cutShort) && !stopRequested()) {
        if (timed_out) timedOut();
        recording.discard();
        return kExitCannotConnect;
    }
    // The wait for the server's header is measured from here, so it gets the full connect timeout
    // however long the connect took.
    const Clock::time_point connected = Clock::now();
    Clock::time_point last_flush = connected;

    // The progress line rewrites itself with a carriage return, which would only clutter a log
    // file or pipe.
    const bool progress = isatty(2);
    Clock::time_point last_progress = start;
    int code = kExitOk;
    // Work for each round of the event loop: send a pending streaming request, flush when due,
    // show progress.
    const auto round = [&](Clock::time_point now) {
        recorder.tick();
        if (secondsBetween(last_flush, now) >= kFlushPeriod) {
            last_flush = now;
            std::string failure;
            // Passed on to the recorder so that done() becomes true and the loop ends the same way
            // as after a failed addFrame().
            if (!recording.flush(&failure)) recorder.writeFailedWith(failure);
        }
        if (progress && secondsBetween(last_progress, now) >= 0.25) {
            last_progress = now;
            std::fprintf(stderr, "\rvorx-record: %d frames, %.1f s ", recording.frameCount(),
                         secondsBetween(start, now));
        }
    };
    const auto established = [&] { return recorder.established(); };
    const auto done = [&] { return recorder.done(); };
    switch (runEventLoop(recorder, {start, seconds, connected, connect_seconds}, established, done,
                         round)) {
        // These keep kExitOk for now. A write error also arrives as Done and is sorted out below
        // through writeFailed().
        case LoopEnd::Stopped:
        case LoopEnd::Done:
        case LoopEnd::TimeUp:
            break;
        case LoopEnd::Closed:
            // Once established, a closed connection still leads to a finished file with the frames
            // so far; before that there is nothing to write.
            code = recorder.established() ? kExitConnectionLost : kExitCannotConnect;
            break;
        case LoopEnd::NoHeader:
            std::fprintf(stderr, "vorx-record: no header from %s within %s s\n",
                         printable(host).c_str(), secondsText(connect_seconds).c_str());
            code = kExitNoHeader;
            break;
    }
    // Ends the progress line, so that the messages below start on a line of their own.
    if (progress) std::fprintf(stderr, "\n");
    if (recorder.isStreaming()) recorder.endStreaming();
    if (recorder.isActive()) recorder.disconnect();

    if (code == kExitCannotConnect || code == kExitNoHeader) {
        recording.discard();
        return code;
    }
    // Tested before the skeleton and before finish(): after a failed write the full file is not
    // attempted. The frames stay in FILE.part if there are any; otherwise the recording is
    // discarded.
    if (recorder.writeFailed()) {
        if (recording.frameCount() > 0) {
            std::fprintf(stderr, "vorx-record: %s%s\n", recorder.failure().c_str(),
                         recording.keptNote().c_str());
            recording.keep();
        } else {
            std::fprintf(stderr, "vorx-record: %s\n", recorder.failure().c_str());
            recording.discard();
        }
        return kExitCannotWrite;
    }
    // Comes before the lost connection is reported, so a connection lost without a skeleton
    // returns kExitNoSkeleton, not kExitConnectionLost.
    if (!recording.hasSkeleton()) {
        return noSkeleton(&recording, host);
    }
    const char* how = "given";
    // A given value wins, then the estimate, then the default; the text in how tells the user
    // which one went into a BVH file.
    if (frame_time <= 0.0) {
        frame_time = recorder.estimatedFrameTime();
        how = "estimated";
        if (frame_time <= 0.0) {
            frame_time = kDefaultFrameTime;
            how = "assumed: too few frames to estimate it";
        }
    }
    if (!recording.finish(frame_time, &error)) {
        std::fprintf(stderr, "vorx-record: %s\n", error.c_str());
        return kExitCannotWrite;
    }
    if (format == Recording::BvhFormat)
        std::fprintf(stderr, "vorx-record: wrote %d frames to %s (Frame Time %s: %g s)\n",
                     recording.frameCount(), path.c_str(), how, frame_time);
    else
        std::fprintf(stderr, "vorx-record: wrote %d frames to %s\n", recording.frameCount(),
                     path.c_str());
    // Said last, since the file has been written by then; the exit code still tells a script that
    // the take ended early.
    if (code == kExitConnectionLost) std::fprintf(stderr, "vorx-record: the connection was lost\n");
    return code;
}
