// vorx-ros2's figures, inside a network namespace of the benchmark's own
// (DDS never touches the machine's interfaces): a raw server end sends 300
// channels at 240 frames a second to vorx-ros2 and to a C++ client of the
// benchmark alike; DDS readers on the same host take /vorx/joint_states,
// whose first three values carry the moment each frame left the server.
// Prints the latency from the server to a reader (median, p99) as a ratio to
// the C++ client's, and vorx-ros2's share of a core, with one reader and
// with ten.
//
// Usage: vorx_ros2_bench [--quick] [--seconds S]
#include <dds/dds.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "ddsnetwork.h"
#include "ros_messages.h"
#include "support/quietclient.h"

using namespace vorxbench;

namespace {

constexpr int kChannels = 300;
constexpr double kRate = 240.0;
const char* const kAddress = "127.0.0.1";

std::int64_t g_epoch = 0;

// The C++ client the bridge is measured against: its latency to its hook.
class Baseline final : public vorxtest::QuietClient
{
public:
    std::mutex mutex;
    std::vector<double> latencies_us;

protected:
    void frameReceived(int, const vorx::ChannelValues& values, const vorx::Timecode&) override
    {
        const double us = double(nowNs() - g_epoch - timestampOf(values.data())) / 1000.0;
        std::lock_guard<std::mutex> lock(mutex);
        latencies_us.push_back(us);
    }
};

// A DDS reader of the joint states in a participant of its own, noting each
// sample's latency from its listener (in DDS's own thread).
struct Reader
{
    dds_entity_t participant = 0, reader = 0;
    std::mutex mutex;
    std::vector<double> latencies_us;
    std::atomic<bool> measuring{false};

    static void onData(dds_entity_t reader, void* arg)
    {
        Reader* self = static_cast<Reader*>(arg);
        void* samples[8] = {nullptr};
        dds_sample_info_t infos[8];
        const int n = dds_take(reader, samples, infos, 8, 8);
        const std::int64_t now = nowNs();
        for (int i = 0; i < n; ++i) {
            const auto* js = static_cast<const sensor_msgs_msg_dds__JointState_*>(samples[i]);
            if (!infos[i].valid_data || js->position._length < 3 || !self->measuring) continue;
            // --scale 1: the translations travel as the very floats sent.
            const float v[3] = {float(js->position._buffer[0]), float(js->position._buffer[1]),
                                float(js->position._buffer[2])};
            std::lock_guard<std::mutex> lock(self->mutex);
            self->latencies_us.push_back(double(now - g_epoch - timestampOf(v)) / 1000.0);
        }
        if (n > 0) dds_return_loan(reader, samples, n);
    }

    bool open()
    {
        participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        if (participant < 0) return false;
        const dds_entity_t topic =
            dds_create_topic(participant, &sensor_msgs_msg_dds__JointState__desc,
                             "rt/vorx/joint_states", nullptr, nullptr);
        dds_qos_t* qos = dds_create_qos();
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 100);
        dds_listener_t* listener = dds_create_listener(this);
        dds_lset_data_available(listener, onData);
        reader = dds_create_reader(participant, topic, qos, listener);
        dds_delete_listener(listener);
        dds_delete_qos(qos);
        return topic > 0 && reader > 0;
    }
    ~Reader()
    {
        if (participant > 0) dds_delete(participant);
    }
};

// Processor time (user and system) of a process so far, in seconds.
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return NAN;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Figures
{
    double median_us = NAN, p99_us = NAN, base_median_us = NAN, base_p99_us = NAN, cpu_share = NAN;
};

// One run: the server, the bridge, n_readers readers and the baseline client,
// warming up for a second, then measuring for seconds.
Figures run(const char* bridge_path, int n_readers, double seconds)
{
    Figures out;
    RawListener listener(kAddress);
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < n_readers; ++i) {
        readers.emplace_back(new Reader);
        if (!readers.back()->open()) {
            std::fprintf(stderr, "ros2 bench: cannot start a DDS reader\n");
            return out;
        }
    }
    const pid_t bridge = fork();
    if (bridge == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(bridge_path, bridge_path, kAddress, "--scale", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    const int bridge_fd = listener.accept();
    Baseline baseline;
    std::atomic<bool> stop{false};
    std::thread client([&] {
        if (!baseline.connectTo(kAddress)) return;
        while (baseline.isActive()) baseline.waitForEvent();
    });
    const int client_fd = listener.accept();
    if (bridge_fd < 0 || client_fd < 0) {
        std::fprintf(stderr, "ros2 bench: the bridge or the client did not connect\n");
        stop = true;
    }
    const std::vector<std::uint8_t> start = sessionStart(kChannels);
    for (int fd : {bridge_fd, client_fd}) sendAll(fd, start.data(), start.size());
    // Time for the readers to match the bridge's writers.
    sleepNs(2000000000LL);

    FramePacket frame(kChannels);
    const std::int64_t period = std::int64_t(1e9 / kRate);
    const long warm = long(kRate), total = warm + long(seconds * kRate);
    std::int64_t due = nowNs();
    double cpu_start = 0, wall_start = 0;
    for (long i = 0; i < total && !stop; ++i) {
        if (i == warm) {
            for (auto& r : readers) r->measuring = true;
            {
                std::lock_guard<std::mutex> lock(baseline.mutex);
                baseline.latencies_us.clear();
            }
            cpu_start = processCpuSeconds(bridge);
            wall_start = double(nowNs()) / 1e9;
        }
        due += period;
        const std::int64_t wait = due - nowNs();
        if (wait > 0) sleepNs(wait);
        frame.setFrame(int(i));
        for (int c = 3; c < kChannels; ++c) frame.setValue(c, float((i + c) % 360));
        frame.setTimestamp(nowNs() - g_epoch);
        // Each first in turn, so that neither always waits for the other's send.
        const int first = i % 2 ? bridge_fd : client_fd, second = i % 2 ? client_fd : bridge_fd;
        if (!sendAll(first, frame.bytes().data(), frame.bytes().size()) ||
            !sendAll(second, frame.bytes().data(), frame.bytes().size()))
            break;
    }
    const double cpu_end = processCpuSeconds(bridge), wall_end = double(nowNs()) / 1e9;
    out.cpu_share = (cpu_end - cpu_start) / (wall_end - wall_start);
    sleepNs(300000000);  // the last frames reach the readers
    std::vector<double> all;
    for (auto& r : readers) {
        r->measuring = false;
        std::lock_guard<std::mutex> lock(r->mutex);
        all.insert(all.end(), r->latencies_us.begin(), r->latencies_us.end());
    }
    out.median_us = median(all);
    out.p99_us = quantile(all, 0.99);
    closeFd(bridge_fd);
    closeFd(client_fd);
    client.join();
    {
        std::lock_guard<std::mutex> lock(baseline.mutex);
        out.base_median_us = median(baseline.latencies_us);
        out.base_p99_us = quantile(baseline.latencies_us, 0.99);
    }
    kill(bridge, SIGTERM);
    int status = 0;
    waitpid(bridge, &status, 0);
    return out;
}

void row(const std::string& what, const char* unit, double ours, double base, const char* target,
         const char* verdict)
{
    char o[32], b[32], r[32];
    std::snprintf(o, sizeof o, "%.3g", ours);
    std::snprintf(b, sizeof b, std::isnan(base) ? "-" : "%.3g", base);
    std::snprintf(r, sizeof r, std::isnan(base) ? "-" : "%.2f", ours / base);
    std::printf("%-58s %8s %10s %8s  %-9s %s\n", (what + " (" + unit + ")").c_str(), o, b, r,
                target, verdict);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!vorxros2::enterOwnNetwork(&argc, argv, "lo")) return 1;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) seconds = 3;
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    g_epoch = nowNs();
    std::printf(
        "\nvorx-ros2: %d channels at %.0f frames a second, readers on the same host (a network "
        "namespace), %.0f s a run;\nlatency from the server's send to a DDS reader's listener, "
        "against the C++ client's to its hook\n\n",
        kChannels, kRate, seconds);
    std::printf("%-58s %8s %10s %8s  %-9s %s\n", "what", "ours", "baseline", "ratio", "target", "");
    for (int n : {1, 10}) {
        const Figures f = run(VORX_ROS2_PATH, n, seconds);
        const std::string readers = n == 1 ? "one reader" : std::to_string(n) + " readers";
        row("vorx-ros2 latency, " + readers + ", median", "us", f.median_us, f.base_median_us, "-",
            "");
        row("vorx-ros2 latency, " + readers + ", p99", "us", f.p99_us, f.base_p99_us, "-", "");
        const double percent = 100.0 * f.cpu_share;
        row("vorx-ros2 share of a core, " + readers, "%", percent, NAN, n == 1 ? "<= 2 %" : "-",
            n == 1 ? (std::isnan(percent) ? "not measured"
                      : percent <= 2.0    ? "met"
                                          : "MISSED")
                   : "");
        std::fflush(stdout);
    }
    return 0;
}
