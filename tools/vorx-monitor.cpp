// vorx-monitor: prints what a streaming server sends, one line per event,
// with frames summarised about once a second. See usage().
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bvh.h"
#include "vorxsdkclient.h"
#include "toolclient.h"

using namespace vorxtools;

namespace {

// Limits both what frameReceived() keeps of each frame and what values() and jsonValues() print,
// so the JSON lines are cut to the first four values as well.
constexpr int kShownValues = 4;
constexpr double kSummaryPeriod = 1.0;
// Shortest gap between two sampling attempts. The real rate also depends on how often the main
// loop calls tick().
constexpr double kSamplePeriod = 1.0 / 60.0;

// The option list and the exit codes in this text repeat what main() parses and returns, so a
// change to either has to be made in both places.
void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-monitor HOST [--sample] [--json] [--seconds N] [--connect-timeout S]\n"
        "\n"
        "Connects to the streaming server on HOST (port 4161) and prints one line per\n"
        "event: the connection, on-line and off-line, the skeleton, streaming, marks,\n"
        "joint requests and errors. It asks for streaming once the server is on-line\n"
        "and summarises the frames about once a second: frames per second, the last\n"
        "frame number and timecode, and its first values.\n"
        "\n"
        "  --sample      enable the client's sampler and show the sampled values too\n"
        "  --json        print one JSON object per line instead, for scripts\n"
        "  --seconds N   stop after N seconds (default: run until Ctrl-C)\n"
        "  --connect-timeout S\n"
        "                give up when the server has not accepted the connection within\n"
        "                S seconds, or then not sent its header within S seconds\n"
        "                (default 10)\n"
        "  --help        show this text\n"
        "\n"
        "Ctrl-C (SIGINT) or SIGTERM stops it at any time; it then says so. On Windows\n"
        "Ctrl-Break or closing the console counts as SIGTERM.\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped after --seconds, or by Ctrl-C or SIGTERM\n"
        "  1  bad command line\n"
        "  2  cannot connect (no server, no answer within the connect timeout, a host\n"
        "     that does not resolve, a bad header)\n"
        "  3  the connection was lost\n"
        "  6  no header from the server within the connect timeout\n",
        out);
}

// A client whose hooks either print an event at once or only record state, while tick(), called
// from the main loop, acts on that state: it asks for streaming, takes samples and prints the
// summaries. The fields have no lock, so the hooks and tick() must not run at the same time.
class Monitor : public vorx::Client
{
public:
    Monitor(bool json, bool sample) : _json(json), _sample(sample), _start(Clock::now()) {}

    // One line: text, or a JSON object {"time":..,"event":name,<fields>}.
    void print(const char* event, const std::string& text,
               const std::string& json_fields = "") const
    {
        // Times count from the construction of the Monitor, so they include the time spent
        // connecting. The event name and json_fields go out unescaped: callers pass a plain name
        // and ready-made fields without a leading comma, with strings already put through
        // jsonString(). With no fields the line is, for example, {"time":1.250,"event":"closed"}.
        const double t = secondsBetween(_start, Clock::now());
        if (_json)
            std::printf("{\"time\":%.3f,\"event\":\"%s\"%s%s}\n", t, event,
                        json_fields.empty() ? "" : ",", json_fields.c_str());
        else
            std::printf("[%8.3f] %s\n", t, text.c_str());
    }

    // Stays true after the connection closes, which lets main() tell a lost connection from one
    // that was never established.
    bool established() const { return _established; }
    // The tool itself ends the connection from here on: no hook reports it.
    void leave() { _leaving = true; }
    bool closed() const { return _closed; }
    long long frameCount() const { return _n_frames; }
    const std::string& lastError() const { return _last_error; }

    // Called often from the main loop: requests, samples and summaries.
    void tick(Clock::time_point now)
    {
        // The flag is cleared before the request goes out, so each on-line report leads to at most
        // one request. If the server goes off-line first, the flag stays set and the request waits
        // until it is on-line again.
        if (_want_streaming && isOnLine() && !isStreaming()) {
            _want_streaming = false;
            print("asking_for_streaming", "asking for streaming");
            beginStreaming();
        }
        if (_sample && secondsBetween(_last_sample, now) >= kSamplePeriod) {
            // The step is 0 until a first sample has succeeded, since there is no earlier sample
            // to measure from.
            const double dt = _sampled_once ? secondsBetween(_last_sample, now) : 0.0;
            // Moved on even when sample() then returns false, so a failed attempt is retried one
            // period later and not on every tick.
            _last_sample = now;
            if (sample(_sampled, float(dt))) {
                _sampled_once = true;
                ++_n_samples;
            }
        }
        if (secondsBetween(_window_start, now) >= kSummaryPeriod) {
            summarise(now);
            _window_start = now;
        }
    }

    // Reports the window since _window_start and resets its counters, but leaves moving
    // _window_start to tick(). main() calls it once more at the end for the part of a window that
    // is left.
    void summarise(Clock::time_point now)
    {
        const double seconds = secondsBetween(_window_start, now);
        // A window without frames prints nothing, so a silent server gives no summary lines. Its
        // sample count is dropped too, so it does not leak into the next window. The test on
        // seconds also guards the division below.
        if (_window_frames == 0 || seconds <= 0.0) {
            _window_frames = 0;
            _n_samples = 0;
            return;
        }
        // Divides by the measured length of the window, not by the nominal second: 30 frames in
        // 1.2 s give 25.0/s.
        const double fps = _window_frames / seconds;
        std::string text = "frames: " + number(fps, 1) + "/s, frame " +
                           std::to_string(_last_frame) + ", timecode " +
                           timecodeText(_last_timecode) + values(_last_values, "");
        std::string json = "\"fps\":" + number(fps, 2) +
                           ",\"count\":" + std::to_string(_window_frames) +
                           ",\"frame\":" + std::to_string(_last_frame) +
                           ",\"timecode\":" + jsonString(timecodeText(_last_timecode)) +
                           ",\"values\":" + jsonValues(_last_values);
        if (_sample) {
            // Without a sample in this window _sampled is empty or left from an earlier one, so
            // its values are not shown. Scripts then get "samples":0 and no "sampled" key.
            if (_n_samples > 0) {
                text += "; sampled" + values(_sampled, "");
                json += ",\"samples\":" + std::to_string(_n_samples) +
                        ",\"sampled\":" + jsonValues(_sampled);
            } else {
                text += "; no samples yet";
                json += ",\"samples\":0";
            }
        }
        print("frames", text, json);
        _window_frames = 0;
        _n_samples = 0;
    }

protected:
    // Errors that come while connectCutShort() is true are dropped before they are stored or
    // printed, as main() prints its own line for a connect that was cut short.
    void errorOccurred(const vorx::String& message) const override
    {
        if (connectCutShort()) return;
        _last_error = message;
        print("error", "error: " + printable(message), "\"message\":" + jsonString(message));
    }

    void connectionEstablished() override
    {
        _established = true;
        print("connected", "connection established");
    }

    void connectionClosed() override
    {
        // Recorded in every case; only the printed line is held back once leave() has been called.
        _closed = true;
        if (!_leaving) print("closed", "connection closed");
    }

    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        // Replaced as a whole with each skeleton, so that values() labels later frames with the
        // names of the current channels.
        _names = channelNames(skeleton);
        std::string roots, json_joints;
        int n_roots = 0, n_animated = 0;
        for (const vorx::JointData& j : skeleton.joints) {
            n_animated += !j.transforms.empty();
            if (j.parent_name.empty()) {
                // The counter goes up for every root, but only the first three names are kept.
                // Five roots give three names followed by ", ..." from the test after the loop,
                // while the JSON joint list is never shortened.
                if (n_roots++ < 3) roots += (roots.empty() ? "" : ", ") + printable(j.name);
            }
            json_joints += std::string(json_joints.empty() ? "" : ",") +
                           "{\"name\":" + jsonString(j.name) +
                           ",\"parent\":" + jsonString(j.parent_name) +
                           ",\"channels\":" + std::to_string(j.transforms.size()) + "}";
        }
        if (n_roots > 3) roots += ", ...";
        print("skeleton",
              "skeleton: " + std::to_string(skeleton.joints.size()) + " joints (" +
                  std::to_string(n_animated) + " with channels), " +
                  std::to_string(skeleton.channel_count) + " channels" +
                  (n_roots ? ", root " + roots : ""),
              "\"joints\":" + std::to_string(skeleton.joints.size()) + ",\"channels\":" +
                  std::to_string(skeleton.channel_count) + ",\"joint_list\":[" + json_joints + "]");
    }

    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        print("attach_joint",
              "attach joint: \"" + printable(first) + "\" \"" + printable(second) + "\"",
              "\"first\":" + jsonString(first) + ",\"second\":" + jsonString(second));
    }

    void setJointPropertyValue(const vorx::String& joint, const vorx::String& property,
                               const vorx::String& value) override
    {
        print("joint_property",
              "joint property: \"" + printable(joint) + "\" " + printable(property) + " = \"" +
                  printable(value) + "\"",
              "\"joint\":" + jsonString(joint) + ",\"property\":" + jsonString(property) +
                  ",\"value\":" + jsonString(value));
    }

    void onLineChanged() override
    {
        const bool on = isOnLine();
        print(on ? "online" : "offline", on ? "server on-line" : "server off-line");
        // Only notes the wish; tick() makes the request later from the main loop, outside this
        // hook.
        if (on && !isStreaming()) _want_streaming = true;
    }

    void streamingChanged() override
    {
        const bool on = isStreaming();
        print(on ? "streaming_began" : "streaming_ended",
              on ? "streaming began" : "streaming ended");
    }

    // Runs for every frame, so it prints nothing and just counts and keeps the latest data for
    // summarise(). Earlier frames of the same window survive only in the counts.
    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        ++_n_frames;
        ++_window_frames;
        _last_frame = frame;
        _last_timecode = timecode;
        // The smaller of the two sizes keeps the end iterator inside a frame that has fewer than
        // four values.
        _last_values.assign(values.begin(),
                            values.begin() + std::min<std::size_t>(values.size(), kShownValues));
    }

    void markReceived(int number, const vorx::String& name) override
    {
        print("mark", "mark " + std::to_string(number) + " \"" + printable(name) + "\"",
              "\"number\":" + std::to_string(number) + ",\"name\":" + jsonString(name));
    }

private:
    static std::string number(double v, int decimals)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, v);
        return text;
    }

    // Builds the tail of a summary, such as ": a=1 b=2", or nothing for an empty vector. Names are
    // matched to values by index; a value without a name, as before the first skeleton, is
    // labelled "?".
    std::string values(const std::vector<float>& v, const char* prefix) const
    {
        std::string text;
        const std::size_t n = std::min<std::size_t>(v.size(), kShownValues);
        for (std::size_t i = 0; i < n; ++i) {
            text += std::string(i == 0 ? ": " : " ") + prefix +
                    (i < _names.size() ? _names[i] : "?") + "=" + formatBvhFloat(v[i]);
        }
        if (v.size() > n) text += " ...";
        return text;
    }

    static std::string jsonValues(const std::vector<float>& v)
    {
        std::string text = "[";
        const std::size_t n = std::min<std::size_t>(v.size(), kShownValues);
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + formatBvhFloat(v[i]);
        return text + "]";
    }

    bool _json;
    bool _sample;
    Clock::time_point _start;
    // Mutable because errorOccurred() is a const hook and still has to store the message.
    mutable std::string _last_error;
    bool _established = false;
    bool _closed = false;
    bool _leaving = false;
    bool _want_streaming = false;
    std::vector<std::string> _names;
    long long _n_frames = 0;
    int _window_frames = 0;
    // Starts at construction, so after a connect that took longer than a second the first tick()
    // closes a window at once, silently if no frame has come yet.
    Clock::time_point _window_start = Clock::now();
    int _last_frame = 0;
    vorx::Timecode _last_timecode;
    std::vector<float> _last_values;
    Clock::time_point _last_sample = Clock::now();
    bool _sampled_once = false;
    int _n_samples = 0;
    std::vector<float> _sampled;
};

// The last line: why the monitor stops, after how long, with how many frames.
void printEnd(const Monitor& monitor, Clock::time_point start, const char* reason, int code)
{
    const double elapsed = secondsBetween(start, Clock::now());
    // "signal" is the one reason treated specially: it changes the text and adds the signal name
    // to the JSON. Other reasons appear only in the JSON, where they are inserted unescaped and so
    // must be plain words.
    const bool stopped = std::string(reason) == "signal";
    char text[160];
    if (stopped)
        std::snprintf(text, sizeof text, "stopped by %s after %.1f s: %lld frames received",
                      stopSignalName(), elapsed, monitor.frameCount());
    else
        std::snprintf(text, sizeof text, "stopping after %.1f s: %lld frames received", elapsed,
                      monitor.frameCount());
    char fields[128];
    std::snprintf(fields, sizeof fields, "\"seconds\":%.3f,\"frames\":%lld,\"exit_code\":%d",
                  elapsed, monitor.frameCount(), code);
    std::string end_fields = std::string(fields) + ",\"reason\":\"" + reason + "\"";
    if (stopped) end_fields += ",\"signal\":\"" + std::string(stopSignalName()) + "\"";
    monitor.print("end", text, end_fields);
}

}  // namespace

int main(int argc, char** argv)
{
    writeOutputAsIs();
    std::string host;
    bool json = false, sample = false;
    // Zero stands for no time limit; the option itself accepts only numbers above 0.
    double seconds = 0.0;
    double connect_seconds = kDefaultConnectSeconds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--sample") {
            sample = true;
        } else if (arg == "--seconds") {
            // The bounds test comes first, so argv[++i] is not read when the option is the last
            // argument. The increment also makes the loop skip the value.
            if (i + 1 >= argc || !parsePositive(argv[++i], 1e9, &seconds)) {
                std::fprintf(stderr, "vorx-monitor: --seconds takes a number of seconds above 0\n");
                return kExitUsage;
            }
        } else if (arg == "--connect-timeout") {
            if (i + 1 >= argc || !parsePositive(argv[++i], 1e6, &connect_seconds)) {
                std::fprintf(stderr,
                             "vorx-monitor: --connect-timeout takes a number of seconds above 0\n");
                return kExitUsage;
            }
        } else if (arg.rfind("-", 0) != 0 && host.empty()) {
            host = arg;
        } else {
            std::fprintf(stderr, "vorx-monitor: unknown argument \"%s\"; see vorx-monitor --help\n",
                         arg.c_str());
            return kExitUsage;
        }
    }
    if (host.empty()) {
        std::fprintf(stderr, "vorx-monitor: no HOST given; see vorx-monitor --help\n");
        return kExitUsage;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Installed before connecting, so that a stop during the connect is seen by the
    // stopRequested() test below.
    installStopSignals();

    Monitor monitor(json, sample);
    const Clock::time_point start = Clock::now();
    monitor.setSamplingEnabled(sample);
    monitor.print("connecting", "connecting to " + printable(host) + " on port 4161",
                  "\"host\":" + jsonString(host) + ",\"port\":4161");
    bool timed_out = false;
    // The connect may not outlast the whole run: --seconds 3 with a connect timeout of 10 gives a
    // limit of 3, and without --seconds the limit is 10.
    const double limit = seconds > 0.0 ? std::min(seconds, connect_seconds) : connect_seconds;
    int code = kExitOk;
    // Prints the timeout line and hands back the exit code. It serves both cutShort and the failed
    // connect below.
    const auto timedOut = [&] {
        monitor.print(
            "error",
            "error: no answer from " + printable(host) + " within " + secondsText(limit) + " s",
            "\"message\":\"connect timed out\"");
        return int(kExitCannotConnect);
    };
    // Both returns must have the same type for the lambda's return type to be deduced, hence the
    // int conversions.
    const auto cutShort = [&](bool by_time) {
        if (by_time) return timedOut();
        printEnd(monitor, start, "signal", kExitOk);
        return int(kExitOk);
    };
    if (!connectWithin(monitor, host.c_str(), limit, &timed_out, cutShort)) {
        // A failed connect ends here without an "end" line, and the timeout message is added only
        // when time ran out. After a stop request control goes on to the event loop and the common
        // ending instead.
        if (!stopRequested()) {
            if (timed_out) timedOut();
            return kExitCannotConnect;
        }
    }
    // Taken apart from start because the two limits count differently: --seconds includes the time
    // spent connecting, while the wait for the header begins only now.
    const Clock::time_point connected = Clock::now();

    const auto established = [&] { return monitor.established(); };
    const char* reason = "seconds";
    switch (runEventLoop(monitor, {start, seconds, connected, connect_seconds}, established,
                         nullptr, [&](Clock::time_point now) { monitor.tick(now); })) {
        case LoopEnd::Stopped:
            reason = "signal";
            break;
        case LoopEnd::Done:
        case LoopEnd::TimeUp:
            break;
        case LoopEnd::Closed:
            // A close before connectionEstablished() has run counts as a failure to connect, a
            // later one as a lost connection.
            code = monitor.established() ? kExitConnectionLost : kExitCannotConnect;
            reason = monitor.established() ? "connection_lost" : "cannot_connect";
            break;
        case LoopEnd::NoHeader: {
            const std::string text = "no header from " + printable(host) + " within " +
                                     secondsText(connect_seconds) + " s";
            monitor.print("error", "error: " + text, "\"message\":" + jsonString(text));
            code = kExitNoHeader;
            reason = "no_header";
            break;
        }
    }
    // Prints the frames of the unfinished last window before the end line: 24 frames in the last
    // 0.4 s show as 60.0/s.
    monitor.summarise(Clock::now());
    // Must come before disconnect(), or a close reported during it would be printed as if the
    // server had ended the connection.
    monitor.leave();
    if (monitor.isActive()) monitor.disconnect();
    printEnd(monitor, start, reason, code);
    return code;
}
