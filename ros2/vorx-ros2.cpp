// vorx-ros2: a bridge from streaming servers to ROS 2 topics over DDS. See
// usage().
//
// One thread, the client's, owns every server's non-blocking socket and its
// protocol core (vorxcore.h: bytes in, events out, no I/O of its own), waits
// on all the sockets with one poll(), and hands frames and marks through a
// bounded outbox to the main thread, which alone calls DDS and takes the stop
// signals. No server holds back another or the stop: not one that never
// answers a connect, nor one that stalls mid-packet (its core keeps the part
// it has); and a DDS reader that falls behind never holds the client back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "outbox.h"
#include "pose.h"
#include "publisher.h"
#include "rosmapping.h"
#include "serverlink.h"
#include "toolclient.h"
#include "vorxcore.h"
#include "vorxsdkclient.h"

using namespace vorxros2;
using vorxtools::Clock;
using vorxtools::printable;

namespace {

constexpr int kExitNoDds = 4;
constexpr double kConnectSeconds = 10.0;
const Clock::duration kConnectLimit =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kConnectSeconds));
const Clock::duration kRetry = std::chrono::seconds(1);
// Frames and marks waiting for DDS at most (a second of 240 frames a second,
// and no more than 16 MiB of values, whatever the skeleton); the oldest go
// first.
constexpr std::size_t kMaxQueuedFrames = 240;
constexpr std::size_t kMaxQueuedFrameBytes = std::size_t(16) << 20;
constexpr std::size_t kMaxQueuedMarks = 1000;
constexpr double kMinRate = 0.001, kMaxRate = 10000.0;

void usage(std::FILE* out)
{
    std::fputs(
        "Usage: vorx-ros2 HOST [HOST...] [--prefix PREFIX] [--world-frame FRAME]\n"
        "                 [--scale METRES] [--rate HZ] [--domain ID]\n"
        "\n"
        "Follows the streaming server on each HOST (port 4161) and publishes its\n"
        "skeleton as ROS 2 topics on DDS (Cyclone DDS; CYCLONEDDS_URI chooses its\n"
        "network): /tf (a transform per joint, from its parent's frame), and under\n"
        "/vorx (the first HOST) or /vorx/sN (the Nth HOST after it): joint_states,\n"
        "skeleton (the bones as an RViz marker), frame (each frame's number and\n"
        "timecode) and marks. It asks for streaming once a server is on-line and\n"
        "connects again, every second, when a server goes away.\n"
        "\n"
        "  --prefix PREFIX      put PREFIX before every frame id (letters, digits, _)\n"
        "  --world-frame FRAME  the frame of the roots and the marker (default\n"
        "                       vorx_world)\n"
        "  --scale METRES       metres per stream unit (default: guessed from the\n"
        "                       skeleton's height, and printed)\n"
        "  --rate HZ            publish at a fixed rate (0.001 to 10000) the pose the\n"
        "                       adaptive sampler gives for that moment, instead of\n"
        "                       each frame as it arrives\n"
        "  --domain ID          the DDS domain (default 0, ROS's ROS_DOMAIN_ID)\n"
        "  --help               show this text\n"
        "\n"
        "Exit codes:\n"
        "  0  stopped by Ctrl-C or SIGTERM\n"
        "  1  bad command line\n"
        "  4  DDS cannot start (the message says why)\n",
        out);
}

bool isPrefix(const std::string& p)
{
    for (char c : p)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return p.empty() || !(p[0] >= '0' && p[0] <= '9');
}

bool positiveNumber(const char* text, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0) return false;
    *out = v;
    return true;
}

// One server: its connection, its protocol core and what it hands on. Lives
// on the client's thread.
class Server
{
public:
    Server(std::size_t index, std::string host, Outbox& outbox)
        : _index(index), _host(std::move(host)), _outbox(outbox), _core(vorx_core_create())
    {
        if (_core == nullptr) throw std::bad_alloc();
    }
    ~Server() { vorx_core_destroy(_core); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& host() const { return _host; }
    void setFixedRate(bool on)
    {
        _fixed_rate = on;
        vorx_core_set_sampling_enabled(_core, on);
    }

    // At a fixed rate: the sampler's pose dt seconds on, stamped now.
    void sampleNow(float dt)
    {
        if (!_skeleton) return;
        _sampled.resize(std::size_t(std::max(0, vorx_core_sample_channel_count(_core))));
        const int n = vorx_core_sample(_core, _sampled.data(), int(_sampled.size()), dt);
        if (n <= 0) return;
        _sampled.resize(std::size_t(n));
        put(_sampled, std::chrono::system_clock::now());
    }

    void say(const std::string& what) const
    {
        std::fprintf(stderr, "vorx-ros2: %s: %s\n", printable(_host).c_str(), what.c_str());
    }
    // Says why a connect failed, once until something else happens.
    void noteProblem(const std::string& why)
    {
        if (why != _last_error) say(printable(why));
        _last_error = why;
    }

    // One round: connects when it is time, gives up a connect or a header
    // that takes too long, reads what has come, takes the events and sends
    // what the core has to send. True when it stopped with more to do.
    bool step(Clock::time_point now)
    {
        if (_link.fd() < 0 && now >= _next_try) {
            std::string why;
            _next_try = now + kRetry;
            _deadline = now + kConnectLimit;
            if (!_link.start(_host, &why)) noteProblem(why);
        }
        if (_link.connecting()) {
            std::string why;
            const int answer = _link.finishConnect(_host, &why);
            if (answer < 0) {
                noteProblem(why);
            } else if (answer == 0 && now >= _deadline) {
                _link.close();
                noteProblem("no answer within " + vorxtools::secondsText(kConnectSeconds) + " s");
            } else if (answer == 1) {
                vorx_core_connection_opened(_core);
                _deadline = now + kConnectLimit;
            }
            if (answer != 1) return false;
        }
        if (_link.fd() < 0) return false;
        if (vorx_core_is_active(_core) && !vorx_core_is_connected(_core) && now >= _deadline) {
            noteProblem("no header within " + vorxtools::secondsText(kConnectSeconds) + " s");
            vorx_core_disconnect(_core);
        }
        // Reads only once the core's events are taken: a flood waits in the
        // socket, not in memory.
        if (!_pending && vorx_core_is_active(_core)) readSome();
        bool more = takeEvents();
        send();
        if (!vorx_core_is_active(_core)) {
            _link.close();
            _pending = false;
            more = false;
        }
        return more;
    }

    // What to poll for: none (fd -1) when closed.
    pollfd wanted() const
    {
        short events = 0;
        if (_link.connecting()) {
            events = POLLOUT;
        } else if (_link.fd() >= 0) {
            const void* bytes = nullptr;
            if (!_pending) events |= POLLIN;
            if (vorx_core_output(_core, &bytes) > 0) events |= POLLOUT;
        }
        return pollfd{_link.fd(), events, 0};
    }
    // The next moment step() has something to do without any byte coming.
    Clock::time_point due() const
    {
        if (_link.fd() < 0) return _next_try;
        if (_link.connecting() || !vorx_core_is_connected(_core)) return _deadline;
        return Clock::time_point::max();
    }

    // At the stop: the connection ends from this side.
    void stop()
    {
        if (_link.fd() < 0) return;
        if (!_link.connecting() && vorx_core_is_active(_core)) {
            vorx_core_disconnect(_core);
            while (takeEvents()) {
            }
        }
        _link.close();
    }

private:
    void readSome()
    {
        // A round reads at most this much, so that one fast server cannot
        // hold the others back.
        constexpr std::size_t kRoundBytes = std::size_t(1) << 20;
        std::size_t total = 0;
        while (total < kRoundBytes) {
            std::size_t got = 0;
            std::string why;
            const Link::Result r = _link.read(_buffer, sizeof _buffer, &got, &why);
            if (got > 0) {
                vorx_core_feed(
                    _core, _buffer, got,
                    std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
                total += got;
                _pending = true;
            }
            if (r != Link::Done) {
                if (r == Link::Failed) noteProblem(why);
                vorx_core_connection_ended(
                    _core, r == Link::Failed ? VORX_CORE_END_FAILED : VORX_CORE_END_CLOSED);
                _pending = true;
                return;
            }
            if (got < sizeof _buffer) return;
        }
    }

    void send()
    {
        const void* bytes = nullptr;
        const std::size_t n = vorx_core_output(_core, &bytes);
        if (n == 0 || _link.fd() < 0 || !vorx_core_is_active(_core)) return;
        std::size_t sent = 0;
        std::string why;
        const Link::Result r = _link.send(bytes, n, &sent, &why);
        vorx_core_consume_output(_core, sent);
        if (r == Link::Failed) {
            noteProblem(why);
            vorx_core_connection_ended(_core, VORX_CORE_END_FAILED);
            _pending = true;
        }
    }

    // Takes at most a round's events; true when more are waiting.
    bool takeEvents()
    {
        for (int k = 0; k < 1000; ++k) {
            VorxCoreEvent e;
            if (!vorx_core_next_event(_core, &e)) {
                _pending = false;
                return false;
            }
            handle(e);
        }
        return true;
    }

    void handle(const VorxCoreEvent& e)
    {
        switch (e.type) {
            case VORX_CORE_CONNECTION_ESTABLISHED:
                _last_error.clear();
                say("connected");
                break;
            case VORX_CORE_CONNECTION_CLOSED:
                say("the connection closed; connecting again");
                break;
            case VORX_CORE_ERROR:
                noteProblem(e.texts[0] ? e.texts[0] : "");
                break;
            case VORX_CORE_SKELETON_CHANGED:
                _skeleton = std::make_shared<const vorx::SkeletonData>(skeleton());
                say("skeleton of " + std::to_string(_skeleton->joints.size()) + " joints, " +
                    std::to_string(_skeleton->channel_count) + " channels");
                break;
            case VORX_CORE_ON_LINE_CHANGED:
                if (e.on_line && !e.streaming) vorx_core_begin_streaming(_core);
                break;
            case VORX_CORE_FRAME:
                _frame = e.number;
                _timecode.hours = e.timecode[0];
                _timecode.minutes = e.timecode[1];
                _timecode.seconds = e.timecode[2];
                _timecode.frames = e.timecode[3];
                if (!_fixed_rate && _skeleton)
                    put(vorx::ChannelValues(e.values, e.values + std::max(0, e.value_count)),
                        std::chrono::system_clock::now());
                break;
            case VORX_CORE_MARK: {
                Item item;
                item.kind = Item::Mark;
                item.server = _index;
                item.text = std::to_string(e.number) + " " + (e.texts[0] ? e.texts[0] : "");
                _outbox.put(std::move(item));
                break;
            }
            default:
                break;
        }
    }

    // The core's current skeleton, as the rest of the bridge reads one.
    vorx::SkeletonData skeleton() const
    {
        vorx::SkeletonData s;
        s.channel_count = vorx_core_channel_count(_core);
        const int n = vorx_core_joint_count(_core);
        s.joints.resize(std::size_t(std::max(0, n)));
        for (int j = 0; j < n; ++j) {
            vorx::JointData& joint = s.joints[std::size_t(j)];
            joint.name = vorx_core_joint_name(_core, j);
            joint.parent_name = vorx_core_joint_parent_name(_core, j);
            std::int32_t order[3] = {0, 1, 2};
            vorx_core_joint_rotation_order(_core, j, order);
            for (int k = 0; k < 3; ++k)
                joint.rotation_order[std::size_t(k)] = vorx::Axis::Value(order[k]);
            const int t_count = vorx_core_joint_transform_count(_core, j);
            joint.transforms.resize(std::size_t(std::max(0, t_count)));
            for (int t = 0; t < t_count; ++t) {
                std::int32_t type = 0, axis = 0, channel = 0;
                vorx_core_joint_transform(_core, j, t, &type, &axis, &channel);
                vorx::Transform& out = joint.transforms[std::size_t(t)];
                out.type = vorx::TransformType::Value(type);
                out.axis = vorx::Axis::Value(axis);
                out.channel_number = std::int16_t(channel);
            }
            float xyz[3] = {0, 0, 0};
            vorx_core_joint_base_translation(_core, j, xyz);
            joint.base_translation = vorx::Vector3{xyz[0], xyz[1], xyz[2]};
            vorx_core_joint_base_rotation(_core, j, xyz);
            joint.base_rotation = vorx::Vector3{xyz[0], xyz[1], xyz[2]};
        }
        return s;
    }

    void put(const vorx::ChannelValues& values, std::chrono::system_clock::time_point stamp)
    {
        Item item;
        item.kind = Item::Frame;
        item.server = _index;
        item.skeleton = _skeleton;
        item.values = values;
        item.frame = _frame;
        item.timecode = _timecode;
        item.stamp = stamp;
        _outbox.put(std::move(item));
    }

    const std::size_t _index;
    const std::string _host;
    Outbox& _outbox;
    VorxCore* const _core;
    Link _link;
    // The next connect; the end of the connect or of the wait for the header.
    Clock::time_point _next_try, _deadline;
    // The core holds events not yet taken.
    bool _pending = false;
    std::string _last_error;
    std::shared_ptr<const vorx::SkeletonData> _skeleton;
    bool _fixed_rate = false;
    int _frame = 0;
    vorx::Timecode _timecode;
    std::vector<float> _sampled;
    char _buffer[64 * 1024];
};

// The client's thread: connects, reconnects, reads, and samples at the
// rate, until stop, which wake (a pipe's reading end) also tells.
void runClients(std::vector<std::unique_ptr<Server>>& servers, double rate,
                const std::atomic<bool>& stop, int wake)
{
    using std::chrono::milliseconds;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(rate > 0.0 ? 1.0 / rate : 1.0));
    Clock::time_point next_sample = Clock::now(), last_sample = Clock::now();
    std::vector<pollfd> polled;
    while (!stop) {
        bool busy = false;
        for (auto& server : servers) busy = server->step(Clock::now()) || busy;
        Clock::time_point now = Clock::now();
        if (rate > 0.0 && now >= next_sample) {
            const float dt = float(vorxtools::secondsBetween(last_sample, now));
            last_sample = now;
            for (auto& server : servers) server->sampleNow(dt);
            next_sample += period;
            if (next_sample < now) next_sample = now + period;
        }
        if (stop || busy) continue;

        // Wait for a server's bytes or room to send, a connect's answer, the
        // next try, time-out or sample, or the stop.
        now = Clock::now();
        Clock::time_point until = now + std::chrono::seconds(1);
        if (rate > 0.0) until = std::min(until, next_sample);
        polled.assign(1, pollfd{wake, POLLIN, 0});
        for (auto& server : servers) {
            const pollfd p = server->wanted();
            if (p.fd >= 0 && p.events != 0) polled.push_back(p);
            until = std::min(until, server->due());
        }
        // Rounded up, so that a deadline has passed when the wait ends.
        const auto wait_ms = std::chrono::duration_cast<milliseconds>(
                                 until - now + milliseconds(1) - Clock::duration(1))
                                 .count();
        poll(polled.data(), nfds_t(polled.size()), int(std::max<long long>(0, wait_ms)));
    }
    for (auto& server : servers) server->stop();
}

// What the DDS thread keeps per server: the skeleton's mapping, made again
// when the skeleton changes.
struct Mapping
{
    std::shared_ptr<const vorx::SkeletonData> skeleton;
    std::vector<int> parents;
    std::vector<std::string> frame_ids, parent_ids;
    JointStateLayout layout;
    double scale = 1.0;
};

void remap(Mapping* m, const std::shared_ptr<const vorx::SkeletonData>& skeleton,
           const std::string& prefix, std::size_t index, const std::string& world_frame,
           double scale, const Server& server)
{
    m->skeleton = skeleton;
    m->parents = vorxtools::jointParents(*skeleton);
    m->frame_ids = frameIds(*skeleton, prefix, index, world_frame);
    m->parent_ids.resize(m->frame_ids.size());
    for (std::size_t j = 0; j < m->frame_ids.size(); ++j)
        m->parent_ids[j] =
            m->parents[j] < 0 ? world_frame : m->frame_ids[std::size_t(m->parents[j])];
    const double before = m->scale;
    m->scale = scale > 0.0 ? scale : guessScale(*skeleton, m->parents);
    if (scale <= 0.0 && (before != m->scale || m->layout.names.empty())) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "scale %.6g m per stream unit (guessed from the height; --scale sets it)",
                      m->scale);
        server.say(text);
    }
    m->layout = jointStateLayout(*skeleton, m->frame_ids, m->scale);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> hosts;
    std::string prefix, world_frame = "vorx_world";
    double scale = 0.0, rate = 0.0;
    unsigned long domain = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--prefix" && has_value) {
            prefix = argv[++i];
            if (!isPrefix(prefix)) {
                std::fprintf(stderr,
                             "vorx-ros2: --prefix takes letters, digits and _, not starting with a "
                             "digit: '%s'\n",
                             printable(prefix).c_str());
                return vorxtools::kExitUsage;
            }
        } else if (arg == "--world-frame" && has_value) {
            world_frame = argv[++i];
            if (!isRosToken(world_frame)) {
                std::fprintf(stderr,
                             "vorx-ros2: --world-frame is not a valid frame id: '%s' (try '%s')\n",
                             printable(world_frame).c_str(), rosToken(world_frame).c_str());
                return vorxtools::kExitUsage;
            }
        } else if (arg == "--scale" && has_value) {
            if (!positiveNumber(argv[++i], &scale)) {
                std::fprintf(stderr,
                             "vorx-ros2: --scale takes a positive number of metres, not '%s'\n",
                             printable(argv[i]).c_str());
                return vorxtools::kExitUsage;
            }
        } else if (arg == "--rate" && has_value) {
            // Below the least rate the period would overflow the clock's
            // nanoseconds, and the client thread would wait for weeks.
            if (!positiveNumber(argv[++i], &rate) || rate < kMinRate || rate > kMaxRate) {
                std::fprintf(
                    stderr,
                    "vorx-ros2: --rate takes a number of Hz from 0.001 to 10000, not '%s'\n",
                    printable(argv[i]).c_str());
                return vorxtools::kExitUsage;
            }
        } else if (arg == "--domain" && has_value) {
            char* end = nullptr;
            domain = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || domain > 232) {
                std::fprintf(stderr, "vorx-ros2: --domain takes a number from 0 to 232, not '%s'\n",
                             printable(argv[i]).c_str());
                return vorxtools::kExitUsage;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "vorx-ros2: unknown option or missing value: %s\n",
                         printable(arg).c_str());
            usage(stderr);
            return vorxtools::kExitUsage;
        } else {
            hosts.push_back(arg);
        }
    }
    if (hosts.empty()) {
        usage(stderr);
        return vorxtools::kExitUsage;
    }

    // Every thread blocks the stop signals (DDS's and the client's inherit
    // the mask from here); the main thread takes them with sigtimedwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Publisher publisher(std::uint32_t(domain), hosts.size(), world_frame);
    if (!publisher.ok()) {
        std::fprintf(stderr, "vorx-ros2: %s\n", publisher.error().c_str());
        return kExitNoDds;
    }
    Outbox outbox(kMaxQueuedFrames * hosts.size(), kMaxQueuedFrameBytes, kMaxQueuedMarks);
    std::vector<std::unique_ptr<Server>> servers;
    for (std::size_t s = 0; s < hosts.size(); ++s) {
        servers.emplace_back(new Server(s, hosts[s], outbox));
        servers.back()->setFixedRate(rate > 0.0);
        servers.back()->say(
            "topics under " + Publisher::topicNamespace(s) +
            (s == 0 ? std::string() : ", frame ids after s" + std::to_string(s) + "_"));
    }
    std::fprintf(stderr, "vorx-ros2: publishing on DDS domain %lu\n", domain);

    // The stop's wake-up for the client thread's poll() (without it, the
    // thread's wait of a second at the most ends anyway).
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    std::atomic<bool> stop(false);
    std::thread clients(runClients, std::ref(servers), rate, std::cref(stop), wake[0]);

    std::vector<Mapping> mappings(hosts.size());
    Item item;
    unsigned long long refused = 0;
    int stopped_by = 0;
    const struct timespec no_wait = {0, 0};
    while (stopped_by == 0) {
        const int sig = sigtimedwait(&stop_signals, nullptr, &no_wait);
        if (sig == SIGINT || sig == SIGTERM) {
            stopped_by = sig;
            break;
        }
        if (!outbox.take(&item, std::chrono::milliseconds(50))) continue;
        if (item.kind == Item::Mark) {
            if (!publisher.publishMark(item.server, item.text)) ++refused;
            continue;
        }
        Mapping& m = mappings[item.server];
        if (m.skeleton != item.skeleton)
            remap(&m, item.skeleton, prefix, item.server, world_frame, scale,
                  *servers[item.server]);
        const vorx::SkeletonData& skeleton = *m.skeleton;
        FrameMessages f;
        f.stamp = stampOf(item.stamp);
        f.frame_ids = &m.frame_ids;
        f.parent_ids = &m.parent_ids;
        const std::vector<vorxtools::LocalTransform> local =
            vorxtools::localTransforms(skeleton, item.values);
        f.transforms.reserve(local.size());
        for (const vorxtools::LocalTransform& l : local) f.transforms.push_back(toRos(l, m.scale));
        f.layout = &m.layout;
        f.positions.resize(m.layout.factors.size());
        for (std::size_t c = 0; c < f.positions.size(); ++c)
            f.positions[c] =
                c < item.values.size() ? double(item.values[c]) * m.layout.factors[c] : 0.0;
        f.bones = bonePoints(local, m.parents, m.scale);
        f.frame_text = "frame " + std::to_string(item.frame) + " timecode " +
                       vorxtools::timecodeText(item.timecode);
        f.timecode_seconds =
            item.timecode.hours == 255
                ? -1
                : item.timecode.hours * 3600 + item.timecode.minutes * 60 + item.timecode.seconds;
        if (!publisher.publishFrame(item.server, f)) ++refused;
    }
    stop = true;
    const char byte = 0;
    if (wake[1] >= 0 && write(wake[1], &byte, 1) < 0) {
        // Nothing to do: the client thread's wait ends within a second.
    }
    clients.join();
    for (int fd : wake)
        if (fd >= 0) close(fd);
    std::fprintf(
        stderr,
        "vorx-ros2: stopped by %s (%llu messages dropped for slow readers, %llu left behind)\n",
        stopped_by == SIGINT ? "SIGINT" : "SIGTERM", refused, outbox.dropped());
    return vorxtools::kExitOk;
}
