// vorx-view: a live 3D view of a streaming server's skeleton in the browser,
// with the stream's state and health. See usage().
//
// One thread makes every SDK call; the web server's threads only queue what
// pages asked for (ViewServer::takeCommands) and write what this thread has
// published.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "pose.h"
#include "vorxsdkclient.h"
#include "toolclient.h"
#include "viewserver.h"

using namespace vorxtools;

namespace {

constexpr int kExitCannotListen = 4;
constexpr double kConnectSeconds = 10.0;
constexpr double kRetrySeconds = 1.0;
constexpr double kHealthPeriod = 0.25;
constexpr std::size_t kHealthWindow = 1000;
constexpr std::size_t kMaxIntervalsPerReport = 2000;
constexpr std::uint32_t kFrameMessage = 1;

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-view HOST [--listen ADDRESS:PORT] [--no-stream] [--no-controls]\n"
        "                 [--reconnect]\n"
        "\n"
        "Connects to the streaming server on HOST (port 4161) and serves a page that\n"
        "shows its skeleton live in 3D, the connection and stream state, the time\n"
        "between frames, and marks, with buttons to begin and end streaming and to\n"
        "send marks. Open the address it prints in a browser; any number of pages\n"
        "may be open at once. It asks for streaming once the server is on-line.\n"
        "\n"
        "  --listen ADDRESS:PORT  where the page is served (default 127.0.0.1:8161);\n"
        "                         anyone who can reach a non-loopback address sees\n"
        "                         the stream and, without --no-controls, drives it\n"
        "  --no-stream            do not ask for streaming; only watch\n"
        "  --no-controls          a view-only page: no streaming or mark buttons\n"
        "  --reconnect            when the connection fails or closes, try again\n"
        "                         every second (default: say so on the page and wait)\n"
        "  --help                 show this text\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped by Ctrl-C or SIGTERM\n"
        "  1  bad command line\n"
        "  2  cannot connect (without --reconnect)\n"
        "  4  cannot serve the page on the --listen address\n",
        out);
}

double epochMilliseconds()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void putU32(std::string* out, std::uint32_t v)
{
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char((v >> 24) & 0xff)};
    out->append(b, 4);
}

void putF32(std::string* out, float f)
{
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(out, v);
}

void putF64(std::string* out, double d)
{
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    putU32(out, std::uint32_t(v & 0xffffffffu));
    putU32(out, std::uint32_t(v >> 32));
}

std::string boolText(bool b)
{
    return b ? "true" : "false";
}

std::string numberText(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

class Viewer : public vorx::Client
{
public:
    Viewer(ViewServer& server, std::string host, bool stream)
        : _server(server), _host(std::move(host)), _stream(stream)
    {
    }

    const std::string& lastError() const { return _last_error; }
    void noteError(const std::string& message) { _last_error = message; }

    void publishStatus(const std::string& message)
    {
        _server.setState(ViewServer::StatusSlot,
                         "{\"type\":\"status\",\"host\":" + jsonString(_host) +
                             ",\"active\":" + boolText(isActive()) +
                             ",\"connected\":" + boolText(isConnected()) +
                             ",\"onLine\":" + boolText(isOnLine()) +
                             ",\"streaming\":" + boolText(isStreaming()) +
                             ",\"message\":" + jsonString(message) + "}");
    }

    // Once an attempt to connect has been made and failed or succeeded.
    void connected(bool ok)
    {
        if (ok) {
            _frames_since_connect = 0;
            _last_error.clear();
            publishStatus("connected to " + printable(_host) + ", waiting for the server");
        } else {
            publishStatus("cannot connect to " + printable(_host) + ": " + printable(_last_error));
        }
    }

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
                sendStartMark(c.number, c.name);
                break;
            case PageCommand::EndMark:
                sendEndMark(c.number, c.name);
                break;
        }
    }

    void tick(Clock::time_point now)
    {
        if (_want_streaming && isOnLine()) {
            _want_streaming = false;
            if (!isStreaming()) beginStreaming();
        }
        if (secondsBetween(_health_start, now) >= kHealthPeriod) {
            publishHealth(secondsBetween(_health_start, now));
            _health_start = now;
        }
    }

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        _last_error = message;
        _server.broadcast("{\"type\":\"event\",\"text\":" + jsonString("error: " + message) + "}",
                          false);
    }

    void connectionEstablished() override { publishStatus("connected"); }

    void connectionClosed() override
    {
        _have_previous = false;
        publishStatus(_last_error.empty() ? "the connection closed"
                                          : "the connection closed: " + printable(_last_error));
    }

    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        _skeleton = skeleton;
        _parents = jointParents(skeleton);
        ++_generation;
        _have_previous = false;
        _server.clearFrame();
        const std::vector<std::string> names = channelNames(skeleton);
        std::string joints, parents, channels, channel_names;
        for (std::size_t j = 0; j < skeleton.joints.size(); ++j) {
            const vorx::JointData& joint = skeleton.joints[j];
            joints += (j ? "," : "") + jsonString(joint.name);
            parents += (j ? "," : "") + std::to_string(_parents[j]);
            std::string list;
            for (const vorx::Transform& t : joint.transforms) {
                const bool rotation =
                    vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
                const int axis = int(vorx::Axis::Value(t.axis));
                const char* kind = rotation ? "rotation" : "position";
                list += std::string(list.empty() ? "" : ",") + "[\"" +
                        char('X' + std::min(std::max(axis, 0), 2)) + kind + "\"," +
                        std::to_string(t.channel_number) + "]";
            }
            channels += std::string(j ? "," : "") + "[" + list + "]";
        }
        for (std::size_t c = 0; c < names.size(); ++c)
            channel_names += (c ? "," : "") + jsonString(names[c]);
        _server.setState(ViewServer::SkeletonSlot,
                         "{\"type\":\"skeleton\",\"generation\":" + std::to_string(_generation) +
                             ",\"channelCount\":" + std::to_string(skeleton.channel_count) +
                             ",\"jointNames\":[" + joints + "],\"parents\":[" + parents +
                             "],\"jointChannels\":[" + channels + "],\"channelNames\":[" +
                             channel_names + "]}");
    }

    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        _server.broadcast("{\"type\":\"event\",\"text\":" +
                              jsonString("attach joint \"" + first + "\" \"" + second + "\"") + "}",
                          false);
    }

    void setJointPropertyValue(const vorx::String& joint, const vorx::String& property,
                               const vorx::String& value) override
    {
        _server.broadcast("{\"type\":\"event\",\"text\":" +
                              jsonString("joint property \"" + joint + "\" " + property + " = \"" +
                                         value + "\"") +
                              "}",
                          false);
    }

    void onLineChanged() override
    {
        if (isOnLine() && _stream) _want_streaming = true;
        publishStatus(isOnLine() ? "the server is on-line" : "the server went off-line");
    }

    void streamingChanged() override
    {
        _have_previous = false;
        publishStatus(isStreaming() ? "streaming" : "streaming ended");
    }

    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        const Clock::time_point now = Clock::now();
        if (_have_previous) {
            if (_intervals.size() < kMaxIntervalsPerReport)
                _intervals.push_back(1000.0 * secondsBetween(_previous_arrival, now));
            if (frame != _previous_frame + 1) ++_gaps;
        }
        _have_previous = true;
        _previous_arrival = now;
        _previous_frame = frame;
        ++_frames_in_period;
        ++_frames_since_connect;
        _last_frame = frame;

        const std::vector<float> positions = worldPositions(_skeleton, _parents, values);
        std::string m;
        m.reserve(32 + 4 * (values.size() + positions.size()));
        putU32(&m, kFrameMessage);
        putU32(&m, std::uint32_t(frame));
        const int tc[4] = {timecode.hours, timecode.minutes, timecode.seconds, timecode.frames};
        for (int v : tc) m.push_back(char(std::uint8_t(v)));
        putU32(&m, _generation);
        putF64(&m, epochMilliseconds());
        putU32(&m, std::uint32_t(values.size()));
        putU32(&m, std::uint32_t(positions.size() / 3));
        for (float v : values) putF32(&m, v);
        for (float v : positions) putF32(&m, v);
        _server.publishFrame(std::move(m));
    }

    void markReceived(int number, const vorx::String& name) override
    {
        _server.broadcast("{\"type\":\"mark\",\"number\":" + std::to_string(number) +
                              ",\"name\":" + jsonString(name) +
                              ",\"frame\":" + std::to_string(_last_frame) +
                              ",\"time\":" + std::to_string(epochMilliseconds()) + "}",
                          true);
    }

private:
    void publishHealth(double seconds)
    {
        for (double v : _intervals) {
            _window.push_back(v);
            if (_window.size() > kHealthWindow) _window.pop_front();
        }
        std::string list;
        for (std::size_t i = 0; i < _intervals.size(); ++i)
            list += (i ? "," : "") + numberText(_intervals[i]);
        _intervals.clear();
        std::string median = "null", p99 = "null";
        if (!_window.empty()) {
            std::vector<double> sorted(_window.begin(), _window.end());
            std::sort(sorted.begin(), sorted.end());
            median = numberText(sorted[sorted.size() / 2]);
            p99 = numberText(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]);
        }
        _server.setState(ViewServer::HealthSlot,
                         "{\"type\":\"health\",\"intervals\":[" + list + "],\"median\":" + median +
                             ",\"p99\":" + p99 + ",\"gaps\":" + std::to_string(_gaps) +
                             ",\"fps\":" + numberText(_frames_in_period / seconds) +
                             ",\"frames\":" + std::to_string(_frames_since_connect) + "}");
        _frames_in_period = 0;
    }

    ViewServer& _server;
    std::string _host;
    bool _stream;
    mutable std::string _last_error;
    bool _want_streaming = false;
    vorx::SkeletonData _skeleton;
    std::vector<int> _parents;
    std::uint32_t _generation = 0;
    bool _have_previous = false;
    Clock::time_point _previous_arrival;
    int _previous_frame = 0;
    int _last_frame = 0;
    long long _gaps = 0;
    long long _frames_since_connect = 0;
    int _frames_in_period = 0;
    std::vector<double> _intervals;
    std::deque<double> _window;
    Clock::time_point _health_start = Clock::now();
};

}  // namespace

int main(int argc, char** argv)
{
    std::string host, listen_text = "127.0.0.1:8161";
    bool stream = true, controls = true, reconnect = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--listen") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorx-view: --listen takes ADDRESS:PORT\n");
                return kExitUsage;
            }
            listen_text = argv[++i];
        } else if (arg == "--no-stream") {
            stream = false;
        } else if (arg == "--no-controls") {
            controls = false;
        } else if (arg == "--reconnect") {
            reconnect = true;
        } else if (arg.rfind("-", 0) != 0 && host.empty()) {
            host = arg;
        } else {
            std::fprintf(stderr, "vorx-view: unknown argument \"%s\"; see vorx-view --help\n",
                         arg.c_str());
            return kExitUsage;
        }
    }
    if (host.empty()) {
        std::fprintf(stderr, "vorx-view: no HOST given; see vorx-view --help\n");
        return kExitUsage;
    }
    ListenAddress address;
    std::string error;
    if (!parseListenAddress(listen_text, &address, &error)) {
        std::fprintf(stderr, "vorx-view: --listen \"%s\": %s\n", printable(listen_text).c_str(),
                     error.c_str());
        return kExitUsage;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installStopSignals();

    // The web server's threads inherit a mask without the stop signals and
    // the connect alarm, so those reach this thread.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    ViewServer server(controls);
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

    Viewer viewer(server, host, stream);
    viewer.publishStatus("connecting to " + printable(host));
    bool timed_out = false;
    bool ok = connectWithin(viewer, host.c_str(), kConnectSeconds, &timed_out);
    if (!ok && timed_out) viewer.noteError("no answer in time");
    viewer.connected(ok);
    if (!ok && !reconnect && !g_stop_requested) {
        std::fprintf(stderr, "vorx-view: cannot connect to %s: %s\n", printable(host).c_str(),
                     printable(viewer.lastError()).c_str());
        server.stop();
        return kExitCannotConnect;
    }
    std::printf("vorx-view: %s %s\n", ok ? "connected to" : "retrying", printable(host).c_str());

    Clock::time_point next_try = Clock::now();
    bool was_active = ok;
    while (!g_stop_requested) {
        Clock::time_point now = Clock::now();
        if (!viewer.isActive()) {
            if (was_active) {
                was_active = false;
                next_try = now + std::chrono::milliseconds(int(kRetrySeconds * 1000));
                std::printf("vorx-view: the connection to %s closed%s\n", printable(host).c_str(),
                            reconnect ? "; reconnecting" : "");
                if (reconnect) viewer.publishStatus("the connection closed; reconnecting");
            }
            if (reconnect && now >= next_try) {
                ok = connectWithin(viewer, host.c_str(), kConnectSeconds, &timed_out);
                viewer.connected(ok);
                was_active = ok;
                if (ok) std::printf("vorx-view: connected to %s\n", printable(host).c_str());
                next_try = Clock::now() + std::chrono::milliseconds(int(kRetrySeconds * 1000));
            }
        }
        int n = 0;
        while (n < 1000 && viewer.isActive() && viewer.checkForEvent()) ++n;
        for (const PageCommand& c : server.takeCommands()) viewer.runCommand(c);
        viewer.tick(Clock::now());
        // A frame waits at most a millisecond; without a stream, ten.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(viewer.isStreaming() ? 1 : 10));
    }
    std::printf("vorx-view: stopping\n");
    viewer.disconnect();
    server.stop();
    return kExitOk;
}
