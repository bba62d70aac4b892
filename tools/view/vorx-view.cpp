// vorx-view: a live 3D view of a streaming server's skeleton in the browser,
// with the stream's state and health. See usage().
//
// One thread makes every SDK call; the web server's threads only queue what
// pages asked for (ViewServer::takeCommands) and write what this thread has
// published.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <ctime>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "frameclock.h"
#include "pose.h"
#include "recording.h"
#include "vorxsdkclient.h"
#include "toolclient.h"
#include "viewserver.h"

using namespace vorxtools;

namespace {

// These codes and the ones main takes from elsewhere (kExitOk, kExitUsage, kExitCannotConnect) are
// listed for users in usage(); a change here needs the same change in that text.
constexpr int kExitCannotListen = 4;
constexpr int kExitNoRecordDir = 5;
constexpr double kConnectSeconds = 10.0;
// The wait between tries with --reconnect. It runs from the end of an attempt, so an attempt that
// used up all of kConnectSeconds is still followed by a full second.
constexpr double kRetrySeconds = 1.0;
constexpr double kHealthPeriod = 0.25;
// The median, mean, 99th percentile and maximum cover this many latest intervals, so at 100 frames
// a second they look back about ten seconds.
constexpr std::size_t kHealthWindow = 1000;
// Bounds the health message when a burst of frames arrives in one period. Intervals beyond it are
// left out of the list and of the statistics, but their frames still count in the frame rate.
constexpr std::size_t kMaxIntervalsPerReport = 2000;
constexpr std::size_t kMaxStallsPerReport = 100;
// Also how often a running take's files are flushed, see Takes::tick.
constexpr double kTakeReportPeriod = 0.5;
constexpr std::size_t kSentMarksKept = 64;
// The last resort of finishTake, for instance for a take of a single frame on a stream whose frame
// time was never measured.
constexpr double kDefaultFrameTime = 1.0 / 30.0;
// Shares the first word of a frame message with the subject, which starts at bit 16, so a message
// type has to stay below 65536.
constexpr std::uint32_t kFrameMessage = 1;

// The rotation order as the pose composes it: the first letter's rotation acts
// first; an order that does not name each axis once composes as x, y, z.
std::string rotationOrderText(const vorx::JointData& joint)
{
    std::string text;
    // One bit for each axis met: Z, X, Y gives 4, then 5, then 7, and 7 means all three were
    // named, so the text is "ZXY". X, X, Z ends at 5 and falls back to "XYZ".
    int seen = 0;
    for (vorx::Axis a : joint.rotation_order) {
        const int axis = int(vorx::Axis::Value(a));
        if (axis < 0 || axis > 2) return "XYZ";
        seen |= 1 << axis;
        text += char('X' + axis);
    }
    return seen == 7 ? text : "XYZ";
}

// Degrees as JSON; what JSON cannot carry (NaN, infinities) as null.
std::string jsonAngle(double degrees)
{
    if (!std::isfinite(degrees)) return "null";
    char text[32];
    // Nine significant digits are enough to tell any two floats apart, so a float angle survives
    // the trip through text.
    std::snprintf(text, sizeof text, "%.9g", degrees);
    return text;
}

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-view HOST [HOST...] [--listen ADDRESS:PORT] [--no-stream]\n"
        "                 [--no-controls] [--reconnect] [--record-dir DIR]\n"
        "                 [--take-format bvh|csv]\n"
        "\n"
        "Connects to the streaming server on each HOST (port 4161) and serves a page\n"
        "that shows each one's skeleton live in 3D, side by side, with the connection\n"
        "and stream state, the time between frames, and marks, and buttons to begin\n"
        "and end streaming and to send marks. Open the address it prints in a browser;\n"
        "any number of pages may be open at once. It asks for streaming once a server\n"
        "is on-line.\n"
        "\n"
        "  --listen ADDRESS:PORT  where the page is served (default 127.0.0.1:8161);\n"
        "                         anyone who can reach a non-loopback address sees\n"
        "                         the stream and, without --no-controls, drives it\n"
        "  --no-stream            do not ask for streaming; only watch\n"
        "  --no-controls          a view-only page: no streaming, mark or take buttons\n"
        "  --reconnect            when a connection fails or closes, try again every\n"
        "                         second (default: say so on the page and wait)\n"
        "  --record-dir DIR       offer takes on the page: a take sends a start mark,\n"
        "                         records each server's stream into DIR as vorx-record\n"
        "                         does (take-NUMBER-DATE-TIME.bvh, -sN for the Nth\n"
        "                         HOST after the first), and ends with an end mark;\n"
        "                         without it nothing is ever recorded\n"
        "  --take-format bvh|csv  the format of take files (default bvh)\n"
        "  --help                 show this text\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped by Ctrl-C or SIGTERM\n"
        "  1  bad command line\n"
        "  2  cannot connect to a HOST (without --reconnect)\n"
        "  4  cannot serve the page on the --listen address\n"
        "  5  the --record-dir is not a folder the tool can write in\n",
        out);
}

// Wall-clock time, for what the page shows or compares with its own clock. Intervals are measured
// with Clock instead, so the two kinds of time must not be mixed in one subtraction.
double epochMilliseconds()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Appends the value low byte first whatever the byte order of this machine: 0x00010002 becomes the
// bytes 02 00 01 00. The page can therefore read messages as little-endian.
void putU32(std::string* out, std::uint32_t v)
{
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char((v >> 24) & 0xff)};
    out->append(b, 4);
}

void putF32(std::string* out, float f)
{
    std::uint32_t v;
    // Copies the bit pattern; a cast would convert the value, and reading it through a pointer of
    // another type is undefined in C++.
    std::memcpy(&v, &f, 4);
    putU32(out, v);
}

void putF64(std::string* out, double d)
{
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    // The low word goes first, which together with putU32 makes the eight bytes one little-endian
    // double.
    putU32(out, std::uint32_t(v & 0xffffffffu));
    putU32(out, std::uint32_t(v >> 32));
}

std::string boolText(bool b)
{
    return b ? "true" : "false";
}

// Four significant digits, for intervals and rates: 16.6667 becomes 16.67. Not for epoch times,
// whose later digits it would drop: 1234567.89 would come out as 1.235e+06, where millisecondsText
// gives 1234567.9.
std::string numberText(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// A time in milliseconds on the page's clock (epoch), to a tenth.
std::string millisecondsText(double ms)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// The next mark number, kept one above every mark sent or received on any
// subject, so that marks count up by themselves.
class MarkCounter
{
public:
    // Publishes at once, so that pages have a number to offer before any mark was sent or
    // received.
    explicit MarkCounter(ViewServer& server) : _server(server) { publish(); }

    void saw(int number)
    {
        // A number below the next one changes nothing, so marks that arrive late or twice never
        // move the count back. With _next at 5, a 3 is ignored and a 9 makes it 10.
        if (number < _next) return;
        // Stays at INT_MAX instead of overflowing; from then on take() returns that same number
        // again.
        _next = number == INT_MAX ? INT_MAX : number + 1;
        publish();
    }
    // The number a new mark takes.
    int take()
    {
        // Passing the number to saw() is what advances the count and tells the pages, so two calls
        // in a row give n and n + 1 (until INT_MAX).
        const int n = _next;
        saw(n);
        return n;
    }

private:
    void publish()
    {
        _server.setState(ViewServer::MarkNumberSlot,
                         "{\"type\":\"markNumber\",\"next\":" + std::to_string(_next) + "}");
    }

    ViewServer& _server;
    int _next = 1;
};

// One subject's file of a take.
struct TakeFile
{
    Recording recording;
    std::string name;   // inside the record folder
    std::string error;  // set: the file is not written
    std::string note;   // why it ended early, when it did
    bool ended = false;
    // The numbers and arrival times of the first and last frame written, from which finishTake
    // estimates the file's frame time. They mean nothing while the recording has no frames.
    int first_frame = 0;
    int last_frame = 0;
    Clock::time_point first_time;
    Clock::time_point last_time;
};

// One subject: the SDK's callbacks update its state, and tick() does what depends on time passing
// rather than on an event (asking for streaming, noticing a stall, reporting health). Everything
// for the pages leaves as a finished string through ViewServer, so no lock guards the members;
// they belong to the thread that makes the SDK calls.
class Viewer final : public vorx::Client
{
public:
    Viewer(ViewServer& server, MarkCounter& marks, int subject, std::string host, bool stream)
        : _server(server),
          _marks(marks),
          _subject(subject),
          _host(std::move(host)),
          _stream(stream),
          _subject_field(",\"subject\":" + std::to_string(subject))
    {
    }

    const std::string& host() const { return _host; }
    const std::string& lastError() const { return _last_error; }
    // For failures that errorOccurred did not tell of, such as a connection attempt that ran out
    // of time. It has to come before connected(false), which puts the text into the status.
    void noteError(const std::string& message) { _last_error = message; }

    // The flags are read from the client at the moment of the call, so a status always carries all
    // four as they are now, whatever the message is about. It replaces the subject's earlier
    // status.
    void publishStatus(const std::string& message)
    {
        _server.setState(ViewServer::StatusSlot,
                         "{\"type\":\"status\"" + _subject_field + ",\"host\":" + jsonUtf8(_host) +
                             ",\"active\":" + boolText(isActive()) + ",\"connected\":" +
                             boolText(isConnected()) + ",\"onLine\":" + boolText(isOnLine()) +
                             ",\"streaming\":" + boolText(isStreaming()) +
                             ",\"message\":" + jsonUtf8(message) + "}",
                         _subject);
    }

    // Once an attempt to connect has been made and failed or succeeded.
    void connected(bool ok)
    {
        // Forgetting the old error here keeps a failure of an earlier attempt from being given
        // later as the reason when this connection closes.
        if (ok) {
            _frames_since_connect = 0;
            _stall_count = 0;
            _last_error.clear();
            publishStatus("connected to " + printable(_host) + ", waiting for the server");
        } else {
            publishStatus("cannot connect to " + printable(_host) + ": " + printable(_last_error));
        }
    }

    // Runs for one subject; main calls it for each subject the command addresses. The mark number
    // is noted before sending, so the next number moves on even if the server never passes the
    // mark back.
    void runCommand(const PageCommand& c)
    {
        switch (c.kind) {
            case PageCommand::BeginStreaming:
                beginStreaming();
                break;
            case PageCommand::EndStreaming:
                endStreaming();
                break;
            case PageCommand::StartMark:
                _marks.saw(c.number);
                startMark(c.number, c.name);
                break;
            case PageCommand::EndMark:
                _marks.saw(c.number);
                endMark(c.number, c.name);
                break;
            case PageCommand::StartTake:
            case PageCommand::StopTake:
            case PageCommand::Reconnect:
                break;  // the tool's, not one subject's
        }
    }

    void tick(Clock::time_point now)
    {
        // The wish is set by onLineChanged and carried out here, outside the callback. It is used
        // up even when the stream already runs, so a later end of streaming is not undone until
        // the server comes on-line again.
        if (_want_streaming && isOnLine()) {
            _want_streaming = false;
            if (!isStreaming()) beginStreaming();
        }
        // A stall is told as it begins, not once it is over.
        if (!_gap_open && _have_previous && isStreaming() && _frame_time > 0.0 &&
            secondsBetween(_previous_arrival, now) > 2.0 * _frame_time) {
            _gap_open = true;
            publishGap();
        }
        if (secondsBetween(_health_start, now) >= kHealthPeriod) {
            // Gets the time that really passed, which may be well over kHealthPeriod when the loop
            // was held up, so that the frame rate is divided by the right length.
            publishHealth(secondsBetween(_health_start, now));
            _health_start = now;
        }
    }

    // A mark sent, remembered so that the page is told its kind when the
    // server passes it back (a received mark does not say).
    void startMark(int number, const std::string& name) { sendMark(number, name, true); }
    void endMark(int number, const std::string& name) { sendMark(number, name, false); }

    // Whether a take can record this subject now.
    bool hasSkeleton() const { return _generation != 0 && isConnected(); }

    // The stream's frame time in seconds as measured so far; 0 when unknown.
    double frameTime() const { return _frame_time; }

    // Records the frames from now on into path (a take); false with *error
    // when this subject has no skeleton yet or the file cannot be made.
    bool startTake(const std::string& path, const std::string& name, Recording::Format format,
                   std::string* error)
    {
        // Drops whatever file an earlier take left, so on any failure below this subject has no
        // take and recordingTake() is false.
        _take.reset();
        if (_generation == 0 || !isConnected()) {
            *error = "no skeleton from " + printable(_host) + " yet";
            return false;
        }
        // Held locally until the file is open and has its skeleton; only then does _take point to
        // it, so a failed open leaves nothing half made behind.
        std::unique_ptr<TakeFile> take(new TakeFile);
        if (take->recording.open(path, format, error) != Recording::Opened) return false;
        std::vector<std::string> warnings;
        take->recording.setSkeleton(_skeleton, &warnings);
        for (const std::string& w : warnings) event("take: " + w);
        take->name = name;
        _take = std::move(take);
        return true;
    }

    // True until dropTake(), also for a file that has already ended early or failed. Takes::stop
    // relies on this to list such files.
    bool recordingTake() const { return _take != nullptr; }

    void flushTake()
    {
        // A file that has failed is left alone. One that merely ended early with a note is still
        // flushed.
        if (!_take || !_take->error.empty()) return;
        std::string failure;
        if (!_take->recording.flush(&failure)) endTakeWith(failure);
    }

    // Ends the take's file: written with the frame time the frames arrived
    // at (as vorx-record estimates it); after a write error its frames stay
    // in FILE.part, as vorx-record leaves them.
    void finishTake()
    {
        if (!_take) return;
        if (_take->error.empty()) {
            // Uses the frame numbers as well as the times, and only of frames that were written.
            // When that gives nothing positive, as it may with too few frames, the stream's
            // measured frame time stands in, and kDefaultFrameTime after that.
            double frame_time =
                estimateFrameTime(_take->first_frame, _take->last_frame,
                                  secondsBetween(_take->first_time, _take->last_time));
            if (frame_time <= 0.0) frame_time = _frame_time > 0.0 ? _frame_time : kDefaultFrameTime;
            std::string failure;
            // A failure here becomes the file's error, which is why Takes::stop asks for
            // takeError() and takeFileJson() only after this call.
            if (!_take->recording.finish(frame_time, &failure)) _take->error = failure;
        } else if (_take->recording.frameCount() > 0) {
            // After an error, frames already written are worth keeping; a file without any frame
            // is discarded. The note about where they are is appended to the error, so the page
            // shows both.
            _take->recording.keep();
            _take->error += _take->recording.keptNote();
        } else {
            _take->recording.discard();
        }
        _take->ended = true;
    }

    // The take's file as the page's take message lists it; empty without one.
    std::string takeFileJson() const
    {
        if (!_take) return "";
        return "{\"subject\":" + std::to_string(_subject) + ",\"file\":" + jsonUtf8(_take->name) +
               ",\"frames\":" + std::to_string(_take->recording.frameCount()) +
               ",\"error\":" + (_take->error.empty() ? "null" : jsonUtf8(_take->error)) +
               ",\"note\":" + (_take->note.empty() ? "null" : jsonUtf8(_take->note)) + "}";
    }
    int takeFrames() const { return _take ? _take->recording.frameCount() : 0; }
    std::string takeError() const { return _take ? _take->error : ""; }
    void dropTake() { _take.reset(); }

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        // Kept for connectionClosed and connected(false), which give it as the reason. This
        // callback is const, hence the mutable member.
        _last_error = message;
        event("error: " + message);
    }

    void connectionEstablished() override { publishStatus("connected"); }

    void connectionClosed() override
    {
        // The time from the last frame before the break to the first one after it is no frame
        // interval; without this it would be counted as a huge stall.
        _have_previous = false;
        endGap();
        // Frame numbers and times from before the break must not be measured together with those
        // of the next connection. _frame_time itself keeps its last value until the clock gives a
        // new one.
        _frame_clock.clear();
        // The take goes on for the other subjects; this one's file just gets no more frames and is
        // finished with them at the stop.
        endTake("the connection closed");
        publishStatus(_last_error.empty() ? "the connection closed"
                                          : "the connection closed: " + printable(_last_error));
    }

    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        if (_take && !_take->ended && _take->error.empty()) {
            // While no frame is written the file can still take the new skeleton. After the first
            // frame its channels are fixed, so a different skeleton ends the file, and the same
            // one sent again changes nothing.
            if (_take->recording.frameCount() == 0) {
                std::vector<std::string> warnings;
                _take->recording.setSkeleton(skeleton, &warnings);
            } else if (!sameSkeleton(skeleton, _take->recording.skeleton())) {
                endTake("the skeleton changed; the file ends there");
            }
        }
        _skeleton = skeleton;
        // Has to change together with _skeleton: frameReceived passes both to worldPositions,
        // which would otherwise pair joints with the parents of another skeleton.
        _parents = jointParents(skeleton);
        // Frames carry this number too, so a page can tell whether a frame belongs to the skeleton
        // it has.
        ++_generation;
        _have_previous = false;
        endGap();
        _server.clearFrame(_subject);
        const std::vector<std::string> names = channelNames(skeleton);
        // Parallel JSON lists: entry j of each describes joint j, except channel_names, which goes
        // by channel. All are built in one pass over the joints, so they stay the same length.
        std::string joints, parents, channels, channel_names, orders, bases;
        for (std::size_t j = 0; j < skeleton.joints.size(); ++j) {
            const vorx::JointData& joint = skeleton.joints[j];
            joints += (j ? "," : "") + jsonUtf8(joint.name);
            parents += (j ? "," : "") + std::to_string(_parents[j]);
            orders += std::string(j ? "," : "") + "\"" + rotationOrderText(joint) + "\"";
            bases += std::string(j ? "," : "") + "[" + jsonAngle(joint.base_rotation.x) + "," +
                     jsonAngle(joint.base_rotation.y) + "," + jsonAngle(joint.base_rotation.z) +
                     "]";
            std::string list;
            for (const vorx::Transform& t : joint.transforms) {
                const bool rotation =
                    vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
                const int axis = int(vorx::Axis::Value(t.axis));
                const char* kind = rotation ? "rotation" : "position";
                // Gives pairs such as ["Xrotation",3]: the kind of channel and its number in the
                // frame's values. An axis outside 0 to 2 is clamped, so the letter is X, Y or Z: 5
                // becomes Z.
                list += std::string(list.empty() ? "" : ",") + "[\"" +
                        char('X' + std::min(std::max(axis, 0), 2)) + kind + "\"," +
                        std::to_string(t.channel_number) + "]";
            }
            channels += std::string(j ? "," : "") + "[" + list + "]";
        }
        for (std::size_t c = 0; c < names.size(); ++c)
            channel_names += (c ? "," : "") + jsonUtf8(names[c]);
        _server.setState(ViewServer::SkeletonSlot,
                         "{\"type\":\"skeleton\"" + _subject_field +
                             ",\"generation\":" + std::to_string(_generation) +
                             ",\"channelCount\":" + std::to_string(skeleton.channel_count) +
                             ",\"jointNames\":[" + joints + "],\"parents\":[" + parents +
                             "],\"jointChannels\":[" + channels + "],\"channelNames\":[" +
                             channel_names + "],\"rotationOrders\":[" + orders +
                             "],\"baseRotations\":[" + bases + "]}",
                         _subject);
    }

    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        event("attach joint \"" + first + "\" \"" + second + "\"");
    }

    void setJointPropertyValue(const vorx::String& joint, const vorx::String& property,
                               const vorx::String& value) override
    {
        event("joint property \"" + joint + "\" " + property + " = \"" + value + "\"");
    }

    void onLineChanged() override
    {
        // Only remembers the wish; tick() makes the call. With --no-stream it is never set, and
        // streaming then begins only on a page's command.
        if (isOnLine() && _stream) _want_streaming = true;
        publishStatus(isOnLine() ? "the server is on-line" : "the server went off-line");
    }

    void streamingChanged() override
    {
        // A pause between two streams is not a stall, so the first frame of the next one starts
        // without a predecessor.
        _have_previous = false;
        endGap();
        publishStatus(isStreaming() ? "streaming" : "streaming ended");
    }

    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        // Two clocks read together: now measures intervals and the take's times, arrival is the
        // wall-clock time the page shows.
        const Clock::time_point now = Clock::now();
        const double arrival = epochMilliseconds();
        if (_have_previous) {
            const double interval = 1000.0 * secondsBetween(_previous_arrival, now);
            if (_intervals.size() < kMaxIntervalsPerReport) _intervals.push_back(interval);
            // Counts breaks in the numbering, not lost frames: going from 10 to 15 adds one, and
            // so does a number that repeats or runs backwards.
            if (frame != _previous_frame + 1) ++_gaps;
            // Judged against the frame time measured before this interval.
            if (_frame_time > 0.0 && interval > 2000.0 * _frame_time) {
                ++_stall_count;
                if (_stalls.size() < kMaxStallsPerReport)
                    _stalls += std::string(_stalls.empty() ? "" : ",") +
                               "{\"frame\":" + std::to_string(frame) +
                               ",\"atMs\":" + millisecondsText(arrival) +
                               ",\"durationMs\":" + numberText(interval) + "}";
            }
        }
        _have_previous = true;
        // Set after the interval was taken from the old value, and before tick() compares it with
        // the present time. endGap() follows, so an open gap is closed by the frame that ends it.
        _previous_arrival = now;
        endGap();
        _previous_frame = frame;
        _last_arrival_ms = arrival;
        ++_frames_in_period;
        ++_frames_since_connect;
        // Marks that arrive from now on are placed at this frame, see markReceived.
        _last_frame = frame;
        recordTakeFrame(frame, values, timecode, now);

        // Joint positions are worked out here, once a frame, and sent with the channel values,
        // three floats a joint.
        const std::vector<float> positions = worldPositions(_skeleton, _parents, values);
        std::string m;
        // 32 bytes of header, then four for each float. The header: type and subject, frame
        // number, four timecode bytes and the generation (16 bytes), the arrival time as a double
        // (8), and the two counts (8). The double thus starts at offset 16 and the floats at 32,
        // both aligned; a new field has to keep that or the page's reading has to change with it.
        m.reserve(32 + 4 * (values.size() + positions.size()));
        // The type and the subject in two halves of the first word: for
        // subject 0 it reads 1, as it always has.
        putU32(&m, kFrameMessage | (std::uint32_t(_subject) << 16));
        putU32(&m, std::uint32_t(frame));
        const int tc[4] = {timecode.hours, timecode.minutes, timecode.seconds, timecode.frames};
        // One byte each, so only the low eight bits of a timecode part are sent.
        for (int v : tc) m.push_back(char(std::uint8_t(v)));
        putU32(&m, _generation);
        putF64(&m, arrival);
        // The number of channel values, then the number of joints (a third of the position
        // floats), so that a page can find where the positions start: at 32 + 4 * values.
        putU32(&m, std::uint32_t(values.size()));
        putU32(&m, std::uint32_t(positions.size() / 3));
        for (float v : values) putF32(&m, v);
        for (float v : positions) putF32(&m, v);
        _server.publishFrame(_subject, std::move(m));
    }

    void markReceived(int number, const vorx::String& name) override
    {
        // Comes first, so the next number moves past a mark set by anyone, not just by this tool.
        _marks.saw(number);
        const char* kind = "null";
        for (auto it = _sent_marks.begin(); it != _sent_marks.end(); ++it) {
            // Takes the oldest match and removes it. If a start and an end mark went out with the
            // same number and name, the first one back is told as the start and the second as the
            // end. A mark sent by someone else matches nothing and its kind stays null.
            if (it->number == number && it->name == name) {
                kind = it->start ? "\"start\"" : "\"end\"";
                _sent_marks.erase(it);
                break;
            }
        }
        const std::string head = "{\"type\":\"mark\"" + _subject_field +
                                 ",\"number\":" + std::to_string(number) + ",\"kind\":" + kind +
                                 ",\"name\":" + jsonUtf8(name) +
                                 ",\"frame\":" + std::to_string(_last_frame) +
                                 ",\"time\":" + millisecondsText(epochMilliseconds());
        // The two forms differ in one flag, so a page can tell a mark that happens now from one it
        // is given on opening.
        _server.broadcastMark(head + ",\"history\":false}", head + ",\"history\":true}");
    }

private:
    struct SentMark
    {
        int number;
        std::string name;
        bool start;
    };

    void sendMark(int number, const std::string& name, bool start)
    {
        if (start)
            sendStartMark(number, name);
        else
            sendEndMark(number, name);
        // A server that does not pass marks back leaves them here: the
        // oldest go.
        _sent_marks.push_back(SentMark{number, name, start});
        if (_sent_marks.size() > kSentMarksKept) _sent_marks.pop_front();
    }

    // Goes to the pages open at this moment and is not kept as state, so a page opened later does
    // not see it.
    void event(const std::string& text) const
    {
        _server.broadcast("{\"type\":\"event\"" + _subject_field + ",\"text\":" + jsonUtf8(text) +
                          "}");
    }

    void recordTakeFrame(int frame, const vorx::ChannelValues& values,
                         const vorx::Timecode& timecode, Clock::time_point now)
    {
        // Ended and failed files stay in _take for the final report, so having one does not mean
        // it still takes frames.
        if (!_take || _take->ended || !_take->error.empty()) return;
        if (_take->recording.frameCount() == 0) {
            // Set before addFrame, which is given the time since the first frame: 0 for the first
            // itself.
            _take->first_frame = frame;
            _take->first_time = now;
        }
        std::string failure;
        if (!_take->recording.addFrame(frame, values, timecode, &failure,
                                       secondsBetween(_take->first_time, now))) {
            endTakeWith(failure);
            return;
        }
        // Moved on only after a successful write, so the frame time estimate does not reach beyond
        // what is in the file.
        _take->last_frame = frame;
        _take->last_time = now;
    }

    void endTake(const std::string& note)
    {
        // The first reason stands: a skeleton change followed by a closed connection keeps the
        // note about the skeleton, where the file really ended.
        if (!_take || _take->ended || !_take->note.empty()) return;
        _take->note = note;
        _take->ended = true;
    }

    void endTakeWith(const std::string& failure)
    {
        // Also reached from a flush, after frames were accepted earlier. Setting the error makes
        // finishTake keep or discard the file rather than finish it, and stops further frames and
        // flushes.
        if (!_take) return;
        _take->error = failure;
        _take->ended = true;
        event("take: " + failure);
    }

    void endGap()
    {
        // Called from every event that ends or voids a gap; without an open one it publishes
        // nothing, so it costs little on each frame.
        if (!_gap_open) return;
        _gap_open = false;
        publishGap();
    }

    void publishGap()
    {
        // "since" is the arrival of the last frame before the gap. frameReceived therefore calls
        // endGap() before it updates _last_arrival_ms, and the closing message names the same time
        // as the opening one.
        _server.setState(ViewServer::GapSlot,
                         "{\"type\":\"gap\"" + _subject_field + ",\"open\":" + boolText(_gap_open) +
                             ",\"since\":" + millisecondsText(_last_arrival_ms) + "}",
                         _subject);
    }

    void publishHealth(double seconds)
    {
        // The new intervals join the window and the oldest leave, so the statistics below cover
        // several reports while "intervals" lists just the new ones.
        for (double v : _intervals) {
            _window.push_back(v);
            if (_window.size() > kHealthWindow) _window.pop_front();
        }
        std::string list;
        for (std::size_t i = 0; i < _intervals.size(); ++i)
            list += (i ? "," : "") + numberText(_intervals[i]);
        const bool any = !_intervals.empty();
        _intervals.clear();
        std::string median = "null", p99 = "null", max = "null", mean = "null";
        if (!_window.empty()) {
            std::vector<double> sorted(_window.begin(), _window.end());
            std::sort(sorted.begin(), sorted.end());
            double sum = 0.0;
            for (double v : sorted) sum += v;
            mean = numberText(sum / double(sorted.size()));
            // The element at half the size, the upper of the two middle ones for an even count: of
            // 4 values, index 2.
            median = numberText(sorted[sorted.size() / 2]);
            // With 1000 values this is index 990, with 100 it is 99, the largest. The min keeps
            // the index inside the list whatever the count.
            p99 = numberText(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]);
            max = numberText(sorted.back());
        }
        // The frame time from the frame numbers over the last seconds: frames
        // the server skipped count, a stall does not move it.
        if (_have_previous) {
            _frame_clock.add(_last_frame, secondsBetween(_clock_origin, _previous_arrival));
            const double t = _frame_clock.frameTime();
            // A clock that has no answer yet leaves the last known frame time in place, so stalls
            // can still be judged meanwhile.
            if (t > 0.0) _frame_time = t;
        }
        _server.setState(
            ViewServer::HealthSlot,
            "{\"type\":\"health\"" + _subject_field + ",\"intervals\":[" + list +
                "],\"median\":" + median + ",\"mean\":" + mean + ",\"p99\":" + p99 +
                ",\"max\":" + max + ",\"lastArrival\":" +
                (_last_arrival_ms > 0.0 ? millisecondsText(_last_arrival_ms) : "null") +
                ",\"gaps\":" + std::to_string(_gaps) +
                ",\"fps\":" + numberText(_frames_in_period / seconds) +
                ",\"frames\":" + std::to_string(_frames_since_connect) + ",\"end\":" +
                (any ? millisecondsText(_last_arrival_ms) : "null") + ",\"frameTimeMs\":" +
                (_frame_time > 0.0 ? numberText(1000.0 * _frame_time) : "null") + ",\"stalls\":[" +
                _stalls + "],\"stallCount\":" + std::to_string(_stall_count) + "}",
            _subject);
        _stalls.clear();
        _frames_in_period = 0;
    }

    ViewServer& _server;
    MarkCounter& _marks;
    const int _subject;
    std::string _host;
    bool _stream;
    const std::string _subject_field;
    mutable std::string _last_error;
    bool _want_streaming = false;
    vorx::SkeletonData _skeleton;
    std::vector<int> _parents;
    std::uint32_t _generation = 0;
    bool _have_previous = false;
    bool _gap_open = false;  // no frame for longer than twice the frame time
    Clock::time_point _previous_arrival;
    double _last_arrival_ms = 0.0;
    int _previous_frame = 0;
    int _last_frame = 0;
    long long _gaps = 0;
    long long _frames_since_connect = 0;
    long long _stall_count = 0;
    int _frames_in_period = 0;
    std::vector<double> _intervals;
    std::deque<double> _window;
    FrameClock _frame_clock;
    // Times given to the frame clock are seconds since this point, which keeps them small.
    const Clock::time_point _clock_origin = Clock::now();
    double _frame_time = 0.0;
    std::string _stalls;
    Clock::time_point _health_start = Clock::now();
    std::unique_ptr<TakeFile> _take;
    // Marks sent and not yet seen coming back, oldest first; markReceived searches in that order.
    std::deque<SentMark> _sent_marks;
};

// Takes: on the page's request, a start mark and a file per subject in the
// record folder, then an end mark and the finished files. The tool names the
// files; nothing a page sends reaches a path.
class Takes
{
public:
    Takes(ViewServer& server, MarkCounter& marks, std::vector<Viewer*> viewers, std::string dir,
          Recording::Format format)
        : _server(server),
          _marks(marks),
          _viewers(std::move(viewers)),
          _dir(std::move(dir)),
          _format(format)
    {
        // Without a folder no number is looked up and no take state is ever published, and start()
        // refuses.
        if (!_dir.empty()) {
            _next = firstFreeNumber();
            publish("");
        }
    }

    bool offered() const { return !_dir.empty(); }

    // A take records every subject, or with anyway those that have a
    // skeleton; without it, a subject with none refuses the take, so that no
    // performance is lost for it unawares.
    void start(bool anyway)
    {
        if (_dir.empty()) return;
        // A second request, perhaps from another page, leaves the running take untouched and is
        // answered with a message.
        if (_recording) {
            publish("take " + std::to_string(_number) + " is already recording");
            return;
        }
        std::vector<std::string> missing;
        for (Viewer* v : _viewers)
            if (!v->hasSkeleton()) missing.push_back(printable(v->host()));
        if (!missing.empty() && !anyway) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            publish("take not started: no skeleton from " + names + " yet");
            return;
        }
        // The number is used up even if no file can be made below, so names never repeat within a
        // run.
        _number = _next++;
        _started_at = epochMilliseconds();
        const std::time_t now = std::time(nullptr);
        std::tm local;
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        char number[16];
        // Padded so that file names sort in order: take 7 is 0007. Larger numbers simply grow
        // wider.
        std::snprintf(number, sizeof number, "%04d", _number);
        const char* ext = _format == Recording::BvhFormat ? ".bvh" : ".csv";
        _errors.clear();
        int files = 0;
        // Every file carries the same number and time stamp; the first subject's name has no
        // suffix and the second's ends in -s1. One subject's failure is noted and does not stop
        // the others.
        for (std::size_t s = 0; s < _viewers.size(); ++s) {
            const std::string name = std::string("take-") + number + "-" + stamp +
                                     (s ? "-s" + std::to_string(s) : "") + ext;
            std::string error;
            if (!_viewers[s]->hasSkeleton())
                _errors.push_back("not recorded: no skeleton from " +
                                  printable(_viewers[s]->host()) + " yet");
            else if (_viewers[s]->startTake(_dir + "/" + name, name, _format, &error))
                ++files;
            else
                _errors.push_back(printable(_viewers[s]->host()) + ": " + error);
        }
        if (files == 0) {
            publish("take " + std::to_string(_number) + " not started: " + joined(_errors));
            return;
        }
        _recording = true;
        // One number for the whole take, given to each subject that records. The files are open by
        // now, so a subject whose file could not be made gets no start mark.
        _mark = _marks.take();
        for (Viewer* v : _viewers)
            if (v->recordingTake()) v->startMark(_mark, "take " + std::to_string(_number));
        _last_report = Clock::now();
        publish("recording take " + std::to_string(_number) +
                (_errors.empty() ? "" : "; " + joined(_errors)));
    }

    void stop()
    {
        if (!_recording) return;
        // Cleared first, so the final message already says that nothing is recording; this also
        // makes a second call do nothing, as when main stops a take that a page has just stopped.
        _recording = false;
        // Starts from what went wrong at the beginning, so subjects that were never recorded are
        // named again in the final message.
        std::vector<std::string> written, failed = _errors;
        for (Viewer* v : _viewers) {
            if (!v->recordingTake()) continue;
            // The mark is sent before the file is finished, and not on a closed connection. It
            // repeats the start mark's number and name, so the two can be paired.
            if (v->isConnected()) v->endMark(_mark, "take " + std::to_string(_number));
            v->finishTake();
        }
        std::string files;
        for (Viewer* v : _viewers) {
            if (!v->recordingTake()) continue;
            // Read after the first loop has finished all files, so frame counts and errors are
            // final.
            const std::string f = v->takeFileJson();
            files += (files.empty() ? "" : ",") + f;
            if (v->takeError().empty()) {
                written.push_back(std::to_string(v->takeFrames()) + " frames");
            } else {
                failed.push_back(v->takeError());
            }
        }
        std::string message = "take " + std::to_string(_number) + ": ";
        message += written.empty() ? "nothing written" : joined(written) + " written";
        if (!failed.empty()) message += "; " + joined(failed);
        // Has to come before dropTake(), after which the viewers have nothing left to tell about
        // their files.
        publish(message, files);
        for (Viewer* v : _viewers) v->dropTake();
    }

    void tick(Clock::time_point now)
    {
        if (!_recording || secondsBetween(_last_report, now) < kTakeReportPeriod) return;
        _last_report = now;
        // Flushing comes before publishing, so an error found now is already in the message's file
        // list.
        for (Viewer* v : _viewers) v->flushTake();
        publish("recording take " + std::to_string(_number) +
                (_errors.empty() ? "" : "; " + joined(_errors)));
    }

private:
    static std::string joined(const std::vector<std::string>& parts)
    {
        std::string out;
        for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
        return out;
    }

    // One above the highest take number in the folder, so that no earlier
    // run's take is written over.
    int firstFreeNumber() const
    {
        int highest = 0;
        if (DIR* dir = opendir(_dir.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                int n = 0;
                // Reads the number from names such as take-0012-..., which gives 12. Numbers from
                // a million up are passed over, so a stray name cannot push the count towards
                // overflow. Files of either format count.
                if (std::sscanf(entry->d_name, "take-%d-", &n) == 1 && n > highest && n < 1000000)
                    highest = n;
            }
            closedir(dir);
        }
        // An empty folder, or one that cannot be listed, gives 1.
        return highest + 1;
    }

    void publish(const std::string& message, std::string files = "")
    {
        // Callers that have no list leave it out and get the files as they stand now, so progress
        // messages show the growing frame counts.
        if (files.empty())
            for (Viewer* v : _viewers) {
                const std::string f = v->takeFileJson();
                if (!f.empty()) files += (files.empty() ? "" : ",") + f;
            }
        const bool started = _number > 0;
        _server.setState(
            ViewServer::TakeSlot,
            "{\"type\":\"take\",\"recording\":" + boolText(_recording) +
                ",\"number\":" + (started ? std::to_string(_number) : "null") +
                ",\"mark\":" + (started && _mark ? std::to_string(_mark) : "null") +
                ",\"startedAt\":" + (started ? millisecondsText(_started_at) : "null") +
                ",\"files\":[" + files + "],\"message\":" + jsonUtf8(message) + "}");
    }

    ViewServer& _server;
    MarkCounter& _marks;
    std::vector<Viewer*> _viewers;
    const std::string _dir;
    const Recording::Format _format;
    int _next = 1;
    bool _recording = false;
    int _number = 0;
    int _mark = 0;
    double _started_at = 0.0;
    std::vector<std::string> _errors;
    Clock::time_point _last_report;
};

// Whether path is a folder the tool can create files in.
bool writableFolder(const std::string& path)
{
    struct stat st;
    // Making a file in a folder needs both write and search permission on it. This is a check at
    // the start, not a promise: an open may still fail later and is reported by the take.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> hosts;
    std::string listen_text = "127.0.0.1:8161", record_dir;
    Recording::Format take_format = Recording::BvhFormat;
    bool stream = true, controls = true, reconnect = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--listen" || arg == "--record-dir" || arg == "--take-format") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorx-view: %s takes %s\n", arg.c_str(),
                             arg == "--listen"       ? "ADDRESS:PORT"
                             : arg == "--record-dir" ? "a folder"
                                                     : "bvh or csv");
                return kExitUsage;
            }
            const std::string value = argv[++i];
            if (arg == "--listen") {
                listen_text = value;
            } else if (arg == "--record-dir") {
                record_dir = value;
            } else if (value == "bvh" || value == "csv") {
                take_format = value == "bvh" ? Recording::BvhFormat : Recording::CsvFormat;
            } else {
                std::fprintf(stderr, "vorx-view: --take-format takes bvh or csv, not \"%s\"\n",
                             printable(value).c_str());
                return kExitUsage;
            }
        } else if (arg == "--no-stream") {
            stream = false;
        } else if (arg == "--no-controls") {
            controls = false;
        } else if (arg == "--reconnect") {
            // Anything left that is not empty and does not begin with a dash is a HOST. Its place
            // among the HOSTs becomes its subject number.
            reconnect = true;
        } else if (arg.rfind("-", 0) != 0 && !arg.empty()) {
            hosts.push_back(arg);
        } else {
            std::fprintf(stderr, "vorx-view: unknown argument \"%s\"; see vorx-view --help\n",
                         arg.c_str());
            return kExitUsage;
        }
    }
    if (hosts.empty()) {
        std::fprintf(stderr, "vorx-view: no HOST given; see vorx-view --help\n");
        return kExitUsage;
    }
    // Subject numbers thus end at 63, well within the 16 bits a frame message has for them.
    if (hosts.size() > 64) {
        std::fprintf(stderr, "vorx-view: at most 64 HOSTs\n");
        return kExitUsage;
    }
    ListenAddress address;
    std::string error;
    // The address and the record folder are checked before anything is opened, so a mistake in
    // them ends the tool without a connection being made.
    if (!parseListenAddress(listen_text, &address, &error)) {
        std::fprintf(stderr, "vorx-view: --listen \"%s\": %s\n", printable(listen_text).c_str(),
                     error.c_str());
        return kExitUsage;
    }
    if (!record_dir.empty() && !writableFolder(record_dir)) {
        std::fprintf(stderr,
                     "vorx-view: --record-dir \"%s\" is not a folder this tool can write in; "
                     "create it or give another\n",
                     printable(record_dir).c_str());
        return kExitNoRecordDir;
    }
    if (!controls && !record_dir.empty()) {
        std::fprintf(stderr, "vorx-view: --no-controls: the page offers no takes\n");
        // From here on an empty folder stands for "no takes": the hello message says so and Takes
        // does not offer any.
        record_dir.clear();
    }
    // Line buffering, so that the page's address shows at once even when the output goes to a file
    // or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A file size limit then fails a take's write, as a full disk does,
    // instead of ending the viewer.
    installStopSignals();

    // The web server's threads inherit a mask without the stop signals and
    // the connect alarm, so those reach this thread.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Declared before the marks and viewers, which hold references to it, so it is destroyed after
    // them.
    ViewServer server(controls, int(hosts.size()));
    std::string subjects;
    for (const std::string& h : hosts)
        subjects += (subjects.empty() ? "" : ",") + std::string("{\"host\":") + jsonUtf8(h) + "}";
    // Set before start(), since it is the first thing a page is sent and pages may open as soon as
    // the server listens.
    server.setHello(std::string("{\"type\":\"hello\",\"controls\":") + boolText(controls) +
                    ",\"takes\":" + boolText(!record_dir.empty()) + ",\"takeFormat\":\"" +
                    (take_format == Recording::BvhFormat ? "bvh" : "csv") + "\",\"subjects\":[" +
                    subjects + "]}");
    const bool listening = server.start(address, &error);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!listening) {
        std::fprintf(stderr, "vorx-view: cannot serve on %s: %s\n", listen_text.c_str(),
                     error.c_str());
        return kExitCannotListen;
    }
    if (!address.loopback)
        std::fprintf(stderr,
                     "vorx-view: warning: listening on %s, not a loopback address: anyone who "
                     "can reach it sees the stream%s\n",
                     listen_text.c_str(), controls ? " and can drive the server" : "");
    std::printf("vorx-view: serving the page on %s\n", server.url().c_str());

    MarkCounter marks(server);
    std::vector<std::unique_ptr<Viewer>> viewers;
    // Plain pointers for Takes. The viewers are allocated one by one and owned by the other
    // vector, so these stay valid while that vector grows.
    std::vector<Viewer*> plain;
    for (std::size_t s = 0; s < hosts.size(); ++s) {
        viewers.emplace_back(new Viewer(server, marks, int(s), hosts[s], stream));
        plain.push_back(viewers.back().get());
        viewers.back()->publishStatus("connecting to " + printable(hosts[s]));
    }
    Takes takes(server, marks, plain, record_dir, take_format);

    // What the loop remembers of one connection, at the same index as its viewer. was_active is
    // the state last seen, so a closing is reported once, when it first differs from isActive().
    struct Link
    {
        bool was_active = false;
        bool asked = false;  // a page asked to reconnect
        Clock::time_point next_try;
    };
    std::vector<Link> links(viewers.size());
    for (std::size_t s = 0; s < viewers.size() && !stopRequested(); ++s) {
        Viewer& viewer = *viewers[s];
        bool timed_out = false;
        const bool ok = connectWithin(viewer, hosts[s].c_str(), kConnectSeconds, &timed_out);
        if (!ok && timed_out) viewer.noteError("no answer in time");
        viewer.connected(ok);
        // A stop signal during the attempt is not treated as a failed connection: the tool then
        // leaves by the ordinary way out with kExitOk.
        if (!ok && !reconnect && !stopRequested()) {
            std::fprintf(stderr, "vorx-view: cannot connect to %s: %s\n",
                         printable(hosts[s]).c_str(), printable(viewer.lastError()).c_str());
            for (auto& v : viewers)
                if (v->isActive()) v->disconnect();
            server.stop();
            return kExitCannotConnect;
        }
        std::printf("vorx-view: %s %s\n", ok ? "connected to" : "retrying",
                    printable(hosts[s]).c_str());
        links[s].was_active = ok;
        links[s].next_try = Clock::now();
    }

    while (!stopRequested()) {
        int n = 0;
        for (std::size_t s = 0; s < viewers.size(); ++s) {
            Viewer& viewer = *viewers[s];
            Link& link = links[s];
            // Read anew for each viewer, because a connection attempt for the one before may have
            // taken seconds.
            const Clock::time_point now = Clock::now();
            if (!viewer.isActive()) {
                if (link.was_active) {
                    link.was_active = false;
                    link.next_try = now + std::chrono::milliseconds(int(kRetrySeconds * 1000));
                    std::printf("vorx-view: the connection to %s closed%s\n",
                                printable(hosts[s]).c_str(), reconnect ? "; reconnecting" : "");
                    if (reconnect) viewer.publishStatus("the connection closed; reconnecting");
                }
                // A page's request skips the waiting time and works without --reconnect. The flag
                // is cleared before the attempt, so one request makes one try.
                if ((reconnect && now >= link.next_try) || link.asked) {
                    link.asked = false;
                    bool timed_out = false;
                    const bool ok =
                        connectWithin(viewer, hosts[s].c_str(), kConnectSeconds, &timed_out);
                    if (!ok && timed_out) viewer.noteError("no answer in time");
                    viewer.connected(ok);
                    link.was_active = ok;
                    if (ok)
                        std::printf("vorx-view: connected to %s\n", printable(hosts[s]).c_str());
                    link.next_try =
                        Clock::now() + std::chrono::milliseconds(int(kRetrySeconds * 1000));
                }
            }
            // At most 1000 events a round for each viewer, so that one busy stream cannot keep the
            // others, the pages' commands and the stop signal waiting.
            int k = 0;
            while (k < 1000 && viewer.isActive() && viewer.checkForEvent()) ++k;
            n += k;
        }
        for (const PageCommand& c : server.takeCommands()) {
            if (c.kind == PageCommand::StartTake) {
                takes.start(c.anyway);
            } else if (c.kind == PageCommand::Reconnect) {
                // The page's own try, with or without --reconnect.
                if (std::size_t(c.subject) < links.size() &&
                    !viewers[std::size_t(c.subject)]->isActive()) {
                    // The attempt itself is made in the next round, so the pages are told
                    // "reconnecting" before it starts. A subject of -1 turns into a huge index in
                    // the comparison above and is refused, as reconnecting always means one
                    // subject.
                    links[std::size_t(c.subject)].asked = true;
                    viewers[std::size_t(c.subject)]->publishStatus("reconnecting");
                }
            } else if (c.kind == PageCommand::StopTake) {
                takes.stop();
            } else {
                for (std::size_t s = 0; s < viewers.size(); ++s)
                    if (c.subject < 0 || std::size_t(c.subject) == s) viewers[s]->runCommand(c);
            }
        }
        // Taken after the events were handled, so that tick() does not see a stall that a frame
        // just received has already ended.
        const Clock::time_point now = Clock::now();
        bool streaming = false;
        for (auto& v : viewers) {
            v->tick(now);
            streaming = streaming || v->isStreaming();
        }
        takes.tick(now);
        // A frame waits at most a millisecond; without a stream, ten.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(streaming ? 1 : 10));
    }
    std::printf("vorx-view: stopping\n");
    // A take in progress is finished, not lost.
    takes.stop();
    // After takes.stop(), because the end marks need the connections; closing first would also end
    // each file with a note that the connection closed. The web server stops last, so the take's
    // final message is published while it still runs.
    for (auto& v : viewers)
        if (v->isActive()) v->disconnect();
    server.stop();
    return kExitOk;
}
