// vorx-ros2: a bridge from streaming servers to ROS 2 topics over DDS. See
// usage().
//
// One thread makes every SDK call (the client's thread: the library's error
// state is process-wide) and hands frames and marks through a bounded outbox
// to the main thread, which alone calls DDS and takes the stop signals: a
// server that stalls mid-packet never holds DDS back, and a DDS reader that
// falls behind never holds the client back. The client's thread waits on its
// connections with poll(), not by polling the library.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outbox.h"
#include "pose.h"
#include "publisher.h"
#include "rosmapping.h"
#include "serverlink.h"
#include "toolclient.h"
#include "vorxsdkclient.h"

using namespace vorxros2;
using vorxtools::Clock;
using vorxtools::printable;

namespace {

constexpr int kExitNoDds = 4;
constexpr double kConnectSeconds = 10.0;
constexpr double kRetrySeconds = 1.0;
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

// One server: its client and what it hands on. Lives on the client's thread.
class Server final : public vorx::Client
{
public:
    Server(std::size_t index, std::string host, Outbox& outbox)
        : _index(index), _host(std::move(host)), _outbox(outbox)
    {
    }

    const std::string& host() const { return _host; }
    void setFixedRate(bool on)
    {
        _fixed_rate = on;
        setSamplingEnabled(on);
    }

    // At a fixed rate: the sampler's pose dt seconds on, stamped now.
    void sampleNow(float dt)
    {
        if (!_skeleton || !sample(_sampled, dt)) return;
        put(_sampled, std::chrono::system_clock::now());
    }

    void say(const std::string& what) const
    {
        std::fprintf(stderr, "vorx-ros2: %s: %s\n", printable(_host).c_str(), what.c_str());
    }
    // Says why a connect failed, once until something else happens.
    void noteProblem(const std::string& why) const
    {
        if (why != _last_error) say(printable(why));
        _last_error = why;
    }

    // The client thread's own state of the connection.
    Probe probe;
    Clock::time_point probe_deadline, next_try, connected_at;
    int fd = -1;  // the library's socket, -1 when not known

protected:
    void errorOccurred(const vorx::String& message) const override { noteProblem(message); }
    void connectionEstablished() override
    {
        _last_error.clear();
        say("connected");
    }
    void connectionClosed() override { say("the connection closed; connecting again"); }
    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        _skeleton = std::make_shared<const vorx::SkeletonData>(skeleton);
        say("skeleton of " + std::to_string(skeleton.joints.size()) + " joints, " +
            std::to_string(skeleton.channel_count) + " channels");
    }
    void attachJoint(const vorx::String&, const vorx::String&) override {}
    void setJointPropertyValue(const vorx::String&, const vorx::String&,
                               const vorx::String&) override
    {
    }
    void onLineChanged() override
    {
        if (isOnLine() && !isStreaming()) beginStreaming();
    }
    void streamingChanged() override {}
    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        const auto arrived = std::chrono::system_clock::now();
        _frame = frame;
        _timecode = timecode;
        if (!_fixed_rate && _skeleton) put(values, arrived);
    }
    void markReceived(int number, const vorx::String& name) override
    {
        Item item;
        item.kind = Item::Mark;
        item.server = _index;
        item.text = std::to_string(number) + " " + name;
        _outbox.put(std::move(item));
    }

private:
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
    mutable std::string _last_error;
    std::shared_ptr<const vorx::SkeletonData> _skeleton;
    bool _fixed_rate = false;
    int _frame = 0;
    vorx::Timecode _timecode;
    std::vector<float> _sampled;
};

// The client's thread: connects, reconnects, reads, and samples at the
// rate, until stop; fds[s] is server s's socket, for the main thread.
void runClients(std::vector<std::unique_ptr<Server>>& servers, double rate,
                const std::atomic<bool>& stop, std::vector<std::atomic<int>>& fds,
                std::atomic<bool>& done)
{
    using std::chrono::milliseconds;
    const auto connect_limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kConnectSeconds));
    const auto retry =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRetrySeconds));
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(rate > 0.0 ? 1.0 / rate : 1.0));
    Clock::time_point next_sample = Clock::now(), last_sample = Clock::now();
    std::vector<pollfd> polled;
    while (!stop) {
        bool busy = false;
        for (std::size_t s = 0; s < servers.size() && !stop; ++s) {
            Server& server = *servers[s];
            const Clock::time_point now = Clock::now();
            if (!server.isActive()) {
                server.fd = -1;
                fds[s] = -1;
                std::string why;
                if (server.probe.fd() < 0 && now >= server.next_try) {
                    server.probe_deadline = now + connect_limit;
                    if (!server.probe.start(server.host(), &why)) {
                        server.noteProblem(why);
                        server.next_try = now + retry;
                    }
                }
                if (server.probe.fd() >= 0) {
                    const int answer = server.probe.check(&why);
                    if (answer == 1) {
                        // It accepts: the library's own connect returns at once.
                        // Every probe still open counts as known: one that
                        // completes during this connect is not the library's.
                        std::set<int> before = serverSockets();
                        for (auto& other : servers)
                            if (other->probe.fd() >= 0) before.insert(other->probe.fd());
                        if (server.connectTo(server.host().c_str())) {
                            server.fd = newServerSocket(before);
                            fds[s] = server.fd;
                            server.connected_at = Clock::now();
                        }
                        server.next_try = Clock::now() + retry;
                    } else if (answer < 0 || now >= server.probe_deadline) {
                        server.probe.close();
                        server.noteProblem(
                            answer < 0 ? why
                                       : "no answer within " +
                                             vorxtools::secondsText(kConnectSeconds) + " s");
                        server.next_try = now + retry;
                    }
                }
            } else if (!server.isConnected() && now - server.connected_at >= connect_limit) {
                server.noteProblem("no header within " + vorxtools::secondsText(kConnectSeconds) +
                                   " s");
                server.disconnect();
                continue;
            }
            int k = 0;
            while (k < 1000 && server.isActive() && server.checkForEvent()) ++k;
            busy = busy || k == 1000;
        }
        Clock::time_point now = Clock::now();
        if (rate > 0.0 && now >= next_sample) {
            const float dt = float(vorxtools::secondsBetween(last_sample, now));
            last_sample = now;
            for (auto& server : servers) server->sampleNow(dt);
            next_sample += period;
            if (next_sample < now) next_sample = now + period;
        }
        if (stop || busy) continue;

        // Wait for a server's bytes, a probe's answer, the next try or sample.
        now = Clock::now();
        Clock::time_point until = now + milliseconds(100);
        if (rate > 0.0) until = std::min(until, next_sample);
        polled.clear();
        for (auto& server : servers) {
            if (server->isActive()) {
                if (server->fd >= 0)
                    polled.push_back(pollfd{server->fd, POLLIN, 0});
                else
                    until = std::min(until, now + milliseconds(1));  // not known: poll the library
            } else if (server->probe.fd() >= 0) {
                polled.push_back(pollfd{server->probe.fd(), POLLOUT, 0});
                until = std::min(until, server->probe_deadline);
            } else {
                until = std::min(until, server->next_try);
            }
        }
        const auto wait_ms = std::chrono::duration_cast<milliseconds>(until - now).count();
        poll(polled.data(), nfds_t(polled.size()), int(std::max<long long>(0, wait_ms)));
    }
    for (std::size_t s = 0; s < servers.size(); ++s) {
        fds[s] = -1;
        if (servers[s]->isActive()) servers[s]->disconnect();
    }
    done = true;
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
           const std::string& prefix, const std::string& world_frame, double scale,
           const Server& server)
{
    m->skeleton = skeleton;
    m->parents = vorxtools::jointParents(*skeleton);
    m->frame_ids = frameIds(*skeleton, prefix, world_frame);
    m->parent_ids.resize(m->frame_ids.size());
    for (std::size_t j = 0; j < m->frame_ids.size(); ++j)
        m->parent_ids[j] =
            m->parents[j] < 0 ? world_frame : m->frame_ids[std::size_t(m->parents[j])];
    const double before = m->scale;
    m->scale = scale > 0.0 ? scale : guessScale(*skeleton);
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

    std::atomic<bool> stop(false), clients_done(false);
    std::vector<std::atomic<int>> fds(hosts.size());
    for (auto& fd : fds) fd = -1;
    std::thread clients(runClients, std::ref(servers), rate, std::cref(stop), std::ref(fds),
                        std::ref(clients_done));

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
        if (m.skeleton != item.skeleton) {
            const std::string host_prefix =
                prefix + (item.server == 0 ? "" : "s" + std::to_string(item.server) + "_");
            remap(&m, item.skeleton, host_prefix, world_frame, scale, *servers[item.server]);
        }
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
    // A read the library is waiting in, on a server stalled mid-packet, ends
    // when its connection is shut down.
    for (int i = 0; i < 50 && !clients_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!clients_done)
        for (auto& fd : fds) shutDownServerSocket(fd);
    clients.join();
    std::fprintf(
        stderr,
        "vorx-ros2: stopped by %s (%llu messages dropped for slow readers, %llu left behind)\n",
        stopped_by == SIGINT ? "SIGINT" : "SIGTERM", refused, outbox.dropped());
    return vorxtools::kExitOk;
}
