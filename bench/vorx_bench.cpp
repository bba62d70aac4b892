// End-to-end benchmarks of the C++ library (libvorxclientsdk_cpp.so) against
// the limits of this machine, measured in the same run: every row sets our
// figure beside a baseline, per round, and reports medians over the rounds
// with the smallest and largest ratio. The core row sets the protocol core
// (libvorxcore.so) fed from memory beside the C library's own path. Senders and receivers are
// pinned to different processors and talk over loopback on 127.88.0.x:4161.
//
// Usage: vorx_bench [--rounds N] [--quick] [--cpus SENDER,RECEIVER] [--only ROW]
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Nk/float32s.h"
#include "alloccount.h"
#include "benchsupport.h"
#include "support/quietclient.h"
#include "vorxsdkclient.h"
#if VORX_BENCH_CORE
#include "vorxclient_c.h"
#include "vorxcore.h"
#endif
#if VORX_BENCH_EIGEN
#include "eigenjob.h"
#endif

using namespace vorxbench;

namespace {

// Filled by parseArguments and, for the processors, by main before the first row starts. After
// that the rows and their threads only read it, which is why it needs no lock.
struct Options
{
    int rounds = 5;
    bool quick = false;
    // A negative sender makes main ask pickCpus for both processors, so a receiver given together
    // with a negative sender is replaced as well.
    int sender_cpu = -1, receiver_cpu = -1;
    std::string only;
};

Options g_options;

// ------------------------------------------------------------------ table

struct Row
{
    std::string what;
    std::string unit;
    // A row may leave some of these empty: the median of nothing is NaN, which the table shows as
    // "-". The waiting row, for one, has a baseline but no ratio.
    std::vector<double> ours, baseline, ratio;  // one entry per round
    std::string target;
    // Decides on the median ratio (or on the median of ours when there is no
    // baseline); empty when the row has no target.
    std::function<bool(double ours, double ratio)> met;
    // Printed below the table under the row's name, so its length does not disturb the columns.
    std::string note;
};

// A deque, so that a row being filled keeps its place while others are added.
std::deque<Row> g_rows;

// Chooses the digits by magnitude, so that small ratios and large rates fit the same column:
// 0.0042 stays "0.0042", 1.05 becomes "1.050", 42.57 becomes "42.6" and 123456.7 becomes "123457".
// NaN, the mark of a figure that was not measured, becomes "-".
std::string figure(double v)
{
    if (std::isnan(v)) return "-";
    char text[32];
    const double a = std::fabs(v);
    // Zero is kept out of this branch and prints as "0.000". The size is judged on the absolute
    // value, so a heap that shrank is formatted like one that grew.
    if (a != 0.0 && a < 0.01) {
        std::snprintf(text, sizeof text, "%.4f", v);
    } else if (a < 10) {
        std::snprintf(text, sizeof text, "%.3f", v);
    } else if (a < 1000) {
        std::snprintf(text, sizeof text, "%.1f", v);
    } else {
        std::snprintf(text, sizeof text, "%.0f", v);
    }
    return text;
}

// Goes through the rows twice, because the width of the first column must be known before the
// first line is printed. Notes follow in a third pass, after the last table line.
void printTable(std::FILE* out)
{
    std::vector<std::string> whats;
    // The length of the heading "what", the least the column can be.
    std::size_t width = 4;
    for (const Row& r : g_rows) {
        whats.push_back(r.what + (r.unit.empty() ? "" : " (" + r.unit + ")"));
        width = std::max(width, whats.back().size());
    }
    const int w = static_cast<int>(width);
    std::fprintf(out, "%-*s %12s %12s %8s  %-16s %-9s %s\n", w, "what", "ours", "baseline", "ratio",
                 "ratio min..max", "target", "");
    // By index, since whats runs parallel to g_rows: entry i is the label of row i.
    for (std::size_t i = 0; i < g_rows.size(); ++i) {
        const Row& r = g_rows[i];
        const double ours = median(r.ours);
        const double base = median(r.baseline);
        const double ratio = median(r.ratio);
        std::string range = "-";
        // The median leaves NaN rounds out, so a NaN here means that no round had a ratio and
        // there is no range to show either.
        if (!std::isnan(ratio)) {
            range = figure(quantile(r.ratio, 0.0)) + ".." + figure(quantile(r.ratio, 1.0));
        }
        std::string verdict;
        // A row without a target gets no verdict. With a target, a NaN of ours reads "not
        // measured". If ours exists but the ratio is NaN, a test on the ratio is false, as
        // comparisons with NaN are, and the row reads "MISSED".
        if (r.met)
            verdict = std::isnan(ours) ? "not measured" : r.met(ours, ratio) ? "met" : "MISSED";
        std::fprintf(out, "%-*s %12s %12s %8s  %-16s %-9s %s\n", w, whats[i].c_str(),
                     figure(ours).c_str(), figure(base).c_str(), figure(ratio).c_str(),
                     range.c_str(), r.target.c_str(), verdict.c_str());
    }
    for (const Row& r : g_rows) {
        if (!r.note.empty()) std::fprintf(out, "  note, %s: %s\n", r.what.c_str(), r.note.c_str());
    }
}

// Puts the row into the table before anything is measured, so it is printed even when its
// measurement gives up, and rows appear in the order they were added. The caller fills the
// returned reference; latencyRows and allocationRows hold two of them at once. An empty met means
// no verdict.
Row& addRow(std::string what, std::string unit, std::string target,
            std::function<bool(double, double)> met)
{
    // The initialisers follow the order of Row's fields: the three empty lists are ours, baseline
    // and ratio, the last one is note. A field added in the middle of Row has to be added here
    // too.
    g_rows.push_back(
        Row{std::move(what), std::move(unit), {}, {}, {}, std::move(target), std::move(met), {}});
    return g_rows.back();
}

// The comparison is exact and the name is not checked anywhere: an unknown one selects no row and
// leaves a table with just its heading.
bool wanted(const char* row)
{
    return g_options.only.empty() || g_options.only == row;
}

// ----------------------------------------------------------- the receiver

// The application: counts frames, notes their latency, marks heap and
// allocation counts at two frames.
class BenchClient : public vorxtest::QuietClient
{
public:
    // Counts arrivals and is not the frame number on the wire. The two differ in a blast, which
    // repeats the same numbered chunk, so whoever waits for n frames must compare with this.
    long frames = 0;
    std::int64_t first_frame_ns = 0, last_frame_ns = 0;
    long last_frame = 0;  // stop counting time at this frame
    // Owned by the caller and must outlive the connection; null turns latency noting off.
    std::vector<double>* latencies_us = nullptr;
    // Must be the same moment the sender subtracts before stamping a frame. Counted from it, the
    // nanoseconds fit the stamp's three 16-bit pieces: 48 bits last for about 78 hours.
    std::int64_t epoch_ns = 0;
    int skip_every = 0;  // frames whose number is a multiple of it are not noted

    // The count of frames at which the readings below are taken. The count is at least 1 when it
    // is compared, so -1 never matches and leaves a mark unused.
    long mark_a = -1, mark_b = -1;
    std::int64_t heap_a = 0, heap_b = 0;
    std::uint64_t allocs_a = 0, allocs_b = 0;

    // Arrival of the last five frames, by frames % 5.
    std::int64_t arrival_ns[5] = {};
#if VORX_BENCH_EIGEN
    EigenJob* eigen = nullptr;  // fed each frame when set
#endif

protected:
    // Goes to stderr, like the progress lines, so that stdout carries nothing but the report.
    void errorOccurred(const vorx::String& message) const override
    {
        std::fprintf(stderr, "bench: client error: %s\n", message.c_str());
    }
    void frameReceived(int frame, const vorx::ChannelValues& values, const vorx::Timecode&) override
    {
#if VORX_BENCH_EIGEN
        if (eigen != nullptr) eigen->frameArrived(values);
#endif
        // Stored before the count goes up, so the frame with zero-based index i lands in slot i %
        // 5. samplerRound works out its frame rate from exactly this layout.
        arrival_ns[frames % 5] = nowNs();
        ++frames;
        // timestampOf reads three values, hence the size test. Testing skip_every for 0 first also
        // keeps the remainder from dividing by zero.
        if (latencies_us != nullptr && values.size() >= 3 &&
            (skip_every == 0 || frame % skip_every != 0)) {
            latencies_us->push_back(double(nowNs() - epoch_ns - timestampOf(values.data())) /
                                    1000.0);
        }
        if (frames == 1) first_frame_ns = nowNs();
        if (frames == last_frame) last_frame_ns = nowNs();
        // Read after the frame has been counted, so the difference between the marks covers what
        // happened after frame mark_a up to this point of frame mark_b.
        if (frames == mark_a) {
            heap_a = heapBytesInUse();
            allocs_a = threadAllocations();
        }
        if (frames == mark_b) {
            heap_b = heapBytesInUse();
            allocs_b = threadAllocations();
        }
    }
};

// Connects and handles events until the server's begin streaming has arrived.
bool connectAndStream(BenchClient& app, const std::string& addr)
{
    // The server's bytes may already hold frames behind the begin streaming message, so everything
    // the hook uses (last_frame, the marks, latencies_us) has to be set before this call.
    if (!app.connectTo(addr.c_str())) return false;
    // Polling instead of waiting lets the loop look at the deadline even when nothing arrives.
    // After 5 s, or when the connection ends first, the result is false.
    const std::int64_t deadline = nowNs() + 5000000000LL;
    while (app.isActive() && !app.isStreaming() && nowNs() < deadline) app.checkForEvent();
    return app.isStreaming();
}

// A sender thread pinned to the sender's processor.
std::thread senderThread(std::function<void()> body)
{
    const int cpu = g_options.sender_cpu;
    // Timer slack belongs to the thread, so it is set from inside. Linux allows 50 us of it by
    // default, as much as the shortest gap latencyRound sleeps. The body is copied but what it
    // captured by reference is not: callers join the thread before those locals go out of scope.
    return std::thread([cpu, body] {
        pinToCpu(cpu);
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        body();
    });
}

// ------------------------------------------------------------------ latency

const int kLatencyChannels = 60;
const int kBlock = 50;  // frames a receiver gets before the other's turn

// Which call the client's loop in latencyRound makes. The first sleeps in the library until
// something arrives; the second returns at once and so keeps the processor busy.
enum class Loop
{
    WaitForEvent,
    CheckForEvent
};

// One round on a shared sender: frames at random gaps of 50..250 us go in
// alternate blocks to a raw receiver (a blocking recv of each frame's bytes)
// and to the client, both on the receiver's processor, so that whatever else
// the machine does falls on both alike. A polling client sleeps while it is
// not its turn, so that it does not take the processor from the raw receiver;
// the first frame of each block, which may find it waking, is not counted.
// Latencies in us.
void latencyRound(const std::string& addr, Loop loop, int n, unsigned seed,
                  std::vector<double>* ours, std::vector<double>* raw)
{
    // Listening before either receiver is started, so that neither connects too early.
    RawListener listener(addr);
    const std::int64_t epoch = nowNs();
    const std::vector<std::uint8_t> start = sessionStart(kLatencyChannels);
    const std::size_t frame_size = FramePacket(kLatencyChannels).bytes().size();
    // Written by the sender, read by the polling client's loop; it says whose block is running.
    std::atomic<bool> client_turn{false};
    // A counter in the kernel: a write adds to it, a read takes it back to zero and blocks while
    // it is zero. A wake-up written while the client is still polling is therefore kept, and costs
    // one extra pass through the loop later.
    const int wake = eventfd(0, 0);
    std::thread sender = senderThread([&] {
        // The order of the two accepts decides who is who. It holds because the client does not
        // connect until the raw receiver's socket is seen connected.
        const int raw_fd = listener.accept();
        const int client_fd = listener.accept();
        const std::uint64_t one = 1;
        if (raw_fd < 0 || client_fd < 0) {
            // Whoever did connect sees the end of the stream.
            closeFd(raw_fd);
            closeFd(client_fd);
            // Without the turn and the wake-up a polling client would stay blocked in its read of
            // the eventfd and never notice that the connection has ended.
            client_turn = true;
            (void)!write(wake, &one, sizeof one);
            return;
        }
        for (int fd : {raw_fd, client_fd}) sendAll(fd, start.data(), start.size());
        sleepNs(20000000);  // let the receivers settle after the skeleton
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> gap_us(50, 250);
        FramePacket frame(kLatencyChannels);
        // Twice n, as the two receivers share the frames: 0..49 go to the raw receiver, 50..99 to
        // the client, and so on. With n = 500 that makes 20 blocks, ten for each.
        for (int i = 0; i < 2 * n; ++i) {
            const bool to_client = (i / kBlock) % 2 == 1;
            if (i % kBlock == 0) {
                // The turn is set before the wake-up, so that a woken client finds it already
                // changed. The pause after it gives the client time to start polling, or to stop,
                // before the block's first frame.
                client_turn = to_client;
                if (to_client) (void)!write(wake, &one, sizeof one);
                sleepNs(300000);
            }
            sleepNs(std::int64_t(gap_us(rng)) * 1000);
            frame.setFrame(i);
            // Stamped last, right before the send, so that neither the gap nor the building of the
            // frame is part of the latency.
            frame.setTimestamp(nowNs() - epoch);
            if (!sendAll(to_client ? client_fd : raw_fd, frame.bytes().data(), frame_size)) break;
        }
        // The end of the stream makes the raw receiver's recvAll return false, which ends its
        // loop.
        closeFd(raw_fd);
        awaitClose(client_fd, 100);
        // If a send failed during a raw block, the client is asleep on the eventfd. Giving it the
        // turn and waking it lets it poll its socket again.
        client_turn = true;
        (void)!write(wake, &one, sizeof one);
        awaitClose(client_fd, 10000);
        closeFd(client_fd);
    });

    std::thread raw_receiver([&] {
        pinToCpu(g_options.receiver_cpu);
        const int fd = rawConnect(addr);
        // Used first for the session's start and then for frames, so it must hold the larger of
        // the two.
        std::vector<std::uint8_t> packet(std::max(start.size(), frame_size));
        // The start has to be taken in full, to the byte: from there on the frames have a fixed
        // size, and reading frame_size at a time stays in step with their boundaries.
        if (fd >= 0 && recvAll(fd, packet.data(), start.size())) {
            while (recvAll(fd, packet.data(), frame_size)) {
                float values[3];
                // The values begin at byte 7, after two bytes of size, the 'f' and four bytes of
                // frame number. The number is put together from bytes 3..6 below, highest byte
                // first.
                NkDecodeFloat32s(&packet[7], 3, values);
                const std::uint32_t frame = std::uint32_t(packet[3]) << 24 |
                                            std::uint32_t(packet[4]) << 16 |
                                            std::uint32_t(packet[5]) << 8 | packet[6];
                const double us = double(nowNs() - epoch - timestampOf(values)) / 1000.0;
                // Leaves out the first frame of a block, just as skip_every does for the client,
                // so both sides note 49 of every 50 frames: 490 a round when n is 500.
                if (frame % kBlock != 0) raw->push_back(us);
            }
        }
        closeFd(fd);
    });
    // The raw receiver connects first, so that the listener takes it first.
    for (int i = 0; i < 10000 && findClientSocket(addr) < 0; ++i) sleepNs(100000);

    BenchClient app;
    app.latencies_us = ours;
    app.epoch_ns = epoch;
    app.skip_every = kBlock;
    if (connectAndStream(app, addr)) {
        // A client in waitForEvent sleeps in the kernel between frames and leaves the processor to
        // the raw receiver by itself, so this loop needs neither the turn nor the eventfd.
        if (loop == Loop::WaitForEvent) {
            while (app.isActive()) app.waitForEvent();
        } else {
            while (app.isActive()) {
                if (client_turn) {
                    app.checkForEvent();
                } else {
                    std::uint64_t count;
                    (void)!read(wake, &count, sizeof count);
                }
            }
        }
    }
    // Before the joins, because the sender may be waiting for the client's side to close. It is
    // reached after a failed connection too.
    app.disconnect();
    raw_receiver.join();
    sender.join();
    // The sender writes to it until its very end, so it is closed after the join.
    closeFd(wake);
}

// Each round yields one median and one 99th percentile for either side, and the ratio is taken
// within the round. Seeds depend on the round alone, so both kinds of loop are measured with the
// same sequence of gaps.
void latencyRows()
{
    const int n = g_options.quick ? 500 : 2000;
    for (Loop loop : {Loop::WaitForEvent, Loop::CheckForEvent}) {
        const std::string how =
            loop == Loop::WaitForEvent ? "waitForEvent" : "checkForEvent polling";
        Row& med = addRow("latency, " + how + ", median", "us", "<= 1.05x",
                          [](double, double r) { return r <= 1.05; });
        Row& p99 = addRow("latency, " + how + ", p99", "us", "<= 1.15x",
                          [](double, double r) { return r <= 1.15; });
        if (loop == Loop::WaitForEvent) {
            med.note = "60 channels; " + std::to_string(n) +
                       " frames a round to each, at random gaps of 50..250 us, in alternate "
                       "blocks of " +
                       std::to_string(kBlock) +
                       " to the client and to the baseline, a blocking recv of each frame";
        }
        for (int round = 0; round < g_options.rounds; ++round) {
            std::fprintf(stderr, "latency, %s, round %d\n", how.c_str(), round + 1);
            std::vector<double> ours, raw;
            // Neither list gets more than n entries, so with this room reserved no push_back
            // reallocates, and so adds to a latency, in the middle of a round.
            ours.reserve(std::size_t(n));
            raw.reserve(std::size_t(n));
            latencyRound("127.88.0.1", loop, n, 1000u + unsigned(round), &ours, &raw);
            // Dividing inside the round sets figures taken under the same load against each other:
            // 26 us against 25 us is a ratio of 1.04 and would be within the median's target.
            const auto note = [](Row& row, double o, double b) {
                row.ours.push_back(o);
                row.baseline.push_back(b);
                row.ratio.push_back(o / b);
            };
            note(med, median(ours), median(raw));
            note(p99, quantile(ours, 0.99), quantile(raw, 0.99));
        }
    }
}

// --------------------------------------------------- processor time waiting

void waitingCpuRow()
{
    const double seconds = g_options.quick ? 1.0 : 5.0;
    // A round lasts as long as its silence, 5 s, so the number given by --rounds is capped at 3
    // here.
    const int rounds = g_options.quick ? 1 : std::min(g_options.rounds, 3);
    Row& row = addRow("processor time while blocked in waitForEvent", "% of a core", "<= 0.1 %",
                      [](double ours, double) { return ours <= 0.1; });
    row.note = std::to_string(int(seconds)) +
               " s with nothing arriving; baseline: a thread blocked in recv at the same time";
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "waiting round %d\n", round + 1);
        const std::string addr = "127.88.0.2";
        RawListener listener(addr);
        const std::vector<std::uint8_t> start = sessionStart(kLatencyChannels);
        const FramePacket frame(kLatencyChannels);
        // Both connections get the same treatment, so it does not matter which of them is accepted
        // first: the session's start, silence, then a single frame that ends both waits.
        std::thread sender = senderThread([&] {
            const int a = listener.accept();
            const int b = listener.accept();
            for (int fd : {a, b}) sendAll(fd, start.data(), start.size());
            // A tenth of a second longer than the nominal time, as the receivers start their
            // clocks only after they have handled the session's start.
            sleepNs(std::int64_t(seconds * 1e9) + 100000000);
            for (int fd : {a, b}) sendAll(fd, frame.bytes().data(), frame.bytes().size());
            for (int fd : {a, b}) {
                awaitClose(fd, 10000);
                closeFd(fd);
            }
        });
        // Stays NaN if a read fails, and the median then leaves the round out. The raw thread
        // writes it and it is read after the join, which makes a lock unnecessary.
        double raw_share = NAN;
        std::thread raw([&] {
            pinToCpu(g_options.receiver_cpu);
            const int fd = rawConnect(addr);
            std::vector<std::uint8_t> bytes(start.size() + frame.bytes().size());
            if (fd >= 0 && recvAll(fd, bytes.data(), start.size())) {
                // threadCpuNs covers the calling thread, so it has to be read in the very thread
                // that blocks.
                const std::int64_t cpu0 = threadCpuNs(), t0 = nowNs();
                if (recvAll(fd, bytes.data(), frame.bytes().size())) {
                    raw_share = 100.0 * double(threadCpuNs() - cpu0) / double(nowNs() - t0);
                }
            }
            closeFd(fd);
        });
        BenchClient app;
        double share = NAN;
        if (connectAndStream(app, addr)) {
            const std::int64_t cpu0 = threadCpuNs(), t0 = nowNs();
            while (app.frames == 0 && app.isActive()) app.waitForEvent();
            // Percent of one core: 5 ms of processor time in 5 s of waiting is 0.1, just within
            // the target.
            share = 100.0 * double(threadCpuNs() - cpu0) / double(nowNs() - t0);
        }
        app.disconnect();
        raw.join();
        sender.join();
        row.ours.push_back(share);
        row.baseline.push_back(raw_share);
    }
}

// --------------------------------------------------------- cost of idle poll

void idlePollRow()
{
    Row& row = addRow("idle checkForEvent", "ns a call", "<= 1.15x",
                      [](double, double r) { return r <= 1.15; });
    row.note = "nothing to read; baseline: one poll() with time-out 0 on the client's socket";
    const std::string addr = "127.88.0.3";
    RawListener listener(addr);
    const std::vector<std::uint8_t> start = sessionStart(kLatencyChannels);
    std::thread sender = senderThread([&] {
        const int fd = listener.accept();
        sendAll(fd, start.data(), start.size());
        awaitClose(fd, 60000);
        closeFd(fd);
    });
    BenchClient app;
    if (connectAndStream(app, addr)) {
        // Polling the client's own socket gives the baseline the same descriptor in the same idle
        // state as checkForEvent has.
        const int fd = findClientSocket(addr);
        const int calls = g_options.quick ? 5000 : 50000;
        // All rounds share one connection on which nothing arrives after the start. If it could
        // not be made, the row keeps no figures and reads "not measured".
        for (int round = 0; round < g_options.rounds; ++round) {
            std::int64_t t0 = nowNs();
            for (int i = 0; i < calls; ++i) app.checkForEvent();
            const double ours = double(nowNs() - t0) / calls;
            pollfd p{fd, POLLIN, 0};
            t0 = nowNs();
            for (int i = 0; i < calls; ++i) (void)poll(&p, 1, 0);
            const double base = double(nowNs() - t0) / calls;
            row.ours.push_back(ours);
            row.baseline.push_back(base);
            row.ratio.push_back(ours / base);
        }
    }
    app.disconnect();
    sender.join();
}

// --------------------------------------------------------------- throughput

// What a blast sends: the session's start, then chunks of frames of
// n_channels, per_chunk frames of frame_size bytes each.
struct BlastBytes
{
    // Everything is built beforehand, so that while a blast runs the sender does nothing but hand
    // over finished bytes. coreFrameCost takes the same bytes from memory.
    explicit BlastBytes(int n_channels) : start(sessionStart(n_channels))
    {
        FramePacket frame(n_channels);
        // Starts at 3 and leaves the first three channels as FramePacket made them; rawThroughput
        // complains when channel 0 does not arrive as zero.
        for (int c = 3; c < n_channels; ++c) frame.setValue(c, float(c) * 0.5f);
        frame_size = frame.bytes().size();
        // Whole frames up to 256 KiB, and at least one however large a frame is. Frames of 1000
        // bytes would come to 262 a chunk.
        per_chunk = std::max<long>(1, long((256 << 10) / frame_size));
        for (long i = 0; i < per_chunk; ++i) {
            // The numbers begin again at 0 with each chunk sent, so receivers count frames instead
            // of looking at them.
            frame.setFrame(int(i));
            chunk.insert(chunk.end(), frame.bytes().begin(), frame.bytes().end());
        }
    }

    std::vector<std::uint8_t> start;
    std::vector<std::uint8_t> chunk;
    std::size_t frame_size = 0;
    long per_chunk = 0;
};

// Sends n frames of n_channels as fast as the socket takes them, then closes.
void blast(RawListener& listener, int n_channels, long n)
{
    const int fd = listener.accept();
    if (fd < 0) return;
    const BlastBytes bytes(n_channels);
    const std::vector<std::uint8_t>& start = bytes.start;
    sendAll(fd, start.data(), start.size());
    const std::vector<std::uint8_t>& chunk = bytes.chunk;
    const std::size_t frame_size = bytes.frame_size;
    const long per_chunk = bytes.per_chunk;
    for (long sent = 0; sent < n;) {
        // The last chunk is cut short on a frame boundary: with n = 1000 and 262 frames a chunk
        // the sends are 262, 262, 262 and 214.
        const long k = std::min(per_chunk, n - sent);
        if (!sendAll(fd, chunk.data(), std::size_t(k) * frame_size)) break;
        sent += k;
    }
    // Ends the stream but keeps the socket until the receiver is done. Closing a TCP socket with
    // unread input can reset the connection and lose data the receiver has not read yet;
    // awaitClose drains that input first.
    shutdown(fd, SHUT_WR);
    awaitClose(fd, 30000);
    closeFd(fd);
}

// The practical limit: 64 KiB reads, packets cut from them, the floats of each
// frame decoded into a reused array. Frames a second, first frame to last.
double rawThroughput(const std::string& addr, int n_channels, long n)
{
    const int fd = rawConnect(addr);
    if (fd < 0) return NAN;
    std::vector<std::uint8_t> buffer(64 << 10);
    std::vector<float> values(static_cast<std::size_t>(n_channels));
    // The bytes held in the buffer. After each pass these are the beginning of a packet that is
    // not complete yet, moved to the front.
    std::size_t have = 0;
    bool header = false;
    long frames = 0;
    std::int64_t t_first = 0, t_last = 0;
    while (frames < n) {
        const ssize_t k = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (k <= 0) break;
        have += std::size_t(k);
        std::size_t at = 0;
        if (!header) {
            // The four header bytes come once, ahead of the first packet. With fewer of them the
            // bytes are kept and the next recv appends to them.
            if (have < 4) continue;
            at = 4;
            header = true;
        }
        while (have - at >= 2) {
            // The size is two bytes, high byte first, and does not count itself, so a packet takes
            // up 2 + size bytes.
            const std::size_t size = std::size_t(buffer[at]) << 8 | buffer[at + 1];
            if (have - at - 2 < size) break;
            const std::uint8_t* body = &buffer[at + 2];
            // Five bytes (the 'f' and the frame number) precede the floats, so 300 channels need a
            // size of at least 1205. Other packets, such as the skeleton, are stepped over.
            if (body[0] == 'f' && size >= 5 + 4 * std::size_t(n_channels)) {
                NkDecodeFloat32s(body + 5, std::size_t(n_channels), values.data());
                if (++frames == 1) t_first = nowNs();
                if (frames == n) t_last = nowNs();
            }
            at += 2 + size;
        }
        // memmove, because the remainder and its new place may overlap.
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
    }
    closeFd(fd);
    if (values[0] != 0.0f) std::fprintf(stderr, "bench: unexpected frame value\n");
    // Between n arrivals there are n - 1 intervals: 3 frames with 2 ms from first to last make
    // 1000 a second. A stream that ended early gives NaN.
    return frames == n ? double(n - 1) * 1e9 / double(t_last - t_first) : NAN;
}

// The client's counterpart of rawThroughput, with the same clock points (first and last frame) and
// the same NaN when frames are missing, so that the two can be divided.
double clientThroughput(const std::string& addr, long n)
{
    BenchClient app;
    // Set before connecting, since frames may be handled while connectAndStream is still running.
    app.last_frame = n;
    if (!connectAndStream(app, addr)) return NAN;
    while (app.frames < n && app.isActive()) app.waitForEvent();
    app.disconnect();
    return app.frames == n ? double(n - 1) * 1e9 / double(app.last_frame_ns - app.first_frame_ns)
                           : NAN;
}

void throughputRows()
{
    for (int n_channels : {60, 300, 1000}) {
        // The other channel counts are printed without a target or a verdict.
        const bool has_target = n_channels == 300;
        Row& row = addRow("throughput, " + std::to_string(n_channels) + " channels", "frames/s",
                          has_target ? ">= 0.6x" : "",
                          has_target ? std::function<bool(double, double)>(
                                           [](double, double r) { return r >= 0.6; })
                                     : nullptr);
        const std::size_t frame_size = FramePacket(n_channels).bytes().size();
        // Sized by bytes, so each channel count moves about the same amount of data: 120 MB a
        // round would be 120000 frames of 1000 bytes.
        const long n = long((g_options.quick ? 16e6 : 120e6) / double(frame_size));
        row.note = std::to_string(n) +
                   " frames a round, waitForEvent loop; baseline: 64 KiB recv, packets cut, "
                   "floats decoded";
        if (n_channels != 300) row.note.clear();
        for (int round = 0; round < g_options.rounds; ++round) {
            std::fprintf(stderr, "throughput %d channels round %d\n", n_channels, round + 1);
            const std::string addr = "127.88.0.4";
            // The two take turns at going first, so that a drift in what
            // else the machine does favours neither.
            double base = NAN, ours = NAN;
            for (int turn = 0; turn < 2; ++turn) {
                // True for the first turn of even rounds and the second turn of odd ones: round 0
                // runs raw then client, round 1 client then raw.
                const bool raw_now = (turn == 0) == (round % 2 == 0);
                RawListener listener(addr);
                std::thread sender = senderThread([&] { blast(listener, n_channels, n); });
                if (raw_now) {
                    base = rawThroughput(addr, n_channels, n);
                } else {
                    ours = clientThroughput(addr, n);
                }
                // The thread uses the listener by reference, so it must end before the listener
                // does at the close of this turn.
                sender.join();
            }
            row.ours.push_back(ours);
            row.baseline.push_back(base);
            // If either side failed, its NaN makes the ratio NaN, and the median leaves this round
            // out of the ratio.
            row.ratio.push_back(ours / base);
        }
    }
}

// ---------------------------------------------------------- core in memory

#if VORX_BENCH_CORE
// Processor time of the receiving thread from the first frame to the last.
struct FrameCost
{
    long frames = 0;
    // Has to be set before the first frame, and to at least 2, as perFrame divides by last - 1.
    long last = 0;
    std::int64_t cpu_first = 0, cpu_last = 0;

    void frame()
    {
        // The first reading is taken after frame 1 has been delivered, so connecting and the
        // skeleton do not count. Processor time is used because time asleep waiting for the
        // network would otherwise count against the library and not against the core.
        if (++frames == 1) cpu_first = threadCpuNs();
        if (frames == last) cpu_last = threadCpuNs();
    }
    double perFrame() const
    {
        return frames == last ? double(cpu_last - cpu_first) / double(last - 1) : NAN;
    }
};

void costFrameReceived(void* user_data, int, int, const float*, int, const int*)
{
    // user_data is the pointer given to vorx_create_client, here the FrameCost on the caller's
    // stack; the client is destroyed before that goes away.
    static_cast<FrameCost*>(user_data)->frame();
}

// The C library's own path: n frames from a blast over loopback, one
// vorx_client_wait_for_event at a time.
double cLibraryFrameCost(const std::string& addr, long n)
{
    FrameCost cost;
    cost.last = n;
    const VORXClientHandle client = vorx_create_client(&cost);
    // Set before connecting, so that no frame arrives without being counted.
    vorx_client_set_frame_received_callback(client, &costFrameReceived);
    if (vorx_client_connect_to(client, addr.c_str())) {
        while (cost.frames < n && vorx_client_is_active(client)) {
            vorx_client_wait_for_event(client);
        }
        vorx_client_disconnect(client);
    }
    vorx_client_destroy(client);
    return cost.perFrame();
}

// The same bytes fed to a core from memory, in the 64 KiB pieces the
// library's reads take, each piece's events taken before the next.
double coreFrameCost(int n_channels, long n)
{
    const BlastBytes bytes(n_channels);
    FrameCost cost;
    cost.last = n;
    VorxCore* core = vorx_core_create();
    vorx_core_connection_opened(core);
    VorxCoreEvent event;
    const auto feed = [&](const std::uint8_t* data, std::size_t size) {
        // Each feed is followed by taking events until none is left, so one event variable is
        // enough and no backlog builds up between pieces.
        vorx_core_feed(core, data, size, 0.0);
        while (vorx_core_next_event(core, &event)) {
            if (event.type == VORX_CORE_FRAME) cost.frame();
        }
    };
    feed(bytes.start.data(), bytes.start.size());
    const std::size_t piece = std::size_t(64) << 10;
    for (long sent = 0; sent < n && vorx_core_is_active(core);) {
        const long k = std::min(bytes.per_chunk, n - sent);
        const std::size_t size = std::size_t(k) * bytes.frame_size;
        // A chunk is at most 256 KiB here, so it makes up to four pieces. Their edges ignore frame
        // boundaries: a frame may begin in one piece and end in the next, as it may with reads
        // from a socket.
        for (std::size_t at = 0; at < size; at += piece) {
            feed(bytes.chunk.data() + at, std::min(piece, size - at));
        }
        sent += k;
    }
    vorx_core_destroy(core);
    return cost.perFrame();
}

void coreRow()
{
    const int n_channels = 300;
    Row& row = addRow("core fed in memory, 300 channels", "ns/frame", "<= 1.05x",
                      [](double, double r) { return r <= 1.05; });
    const long n =
        long((g_options.quick ? 16e6 : 120e6) / double(BlastBytes(n_channels).frame_size));
    row.note = std::to_string(n) +
               " frames a round, processor time per frame of the receiving thread; baseline: "
               "the C library's wait_for_event over loopback, same bytes";
    for (int round = 0; round < g_options.rounds; ++round) {
        std::fprintf(stderr, "core round %d\n", round + 1);
        const std::string addr = "127.88.0.4";
        double base = NAN, ours = NAN;
        for (int turn = 0; turn < 2; ++turn) {
            // Takes turns as throughputRows does. The core's turn needs neither a listener nor a
            // sender thread.
            if ((turn == 0) == (round % 2 == 0)) {
                RawListener listener(addr);
                std::thread sender = senderThread([&] { blast(listener, n_channels, n); });
                base = cLibraryFrameCost(addr, n);
                sender.join();
            } else {
                ours = coreFrameCost(n_channels, n);
            }
        }
        row.ours.push_back(ours);
        row.baseline.push_back(base);
        row.ratio.push_back(ours / base);
    }
}
#endif

// -------------------------------------------------------------- allocations

void allocationRows()
{
    const long n = g_options.quick ? 100000 : 1000000;
    for (bool sampling : {false, true}) {
        const std::string suffix = sampling ? ", sampling on" : "";
        Row& per_frame = addRow("heap allocations a frame" + suffix, "", "<= 2",
                                [](double ours, double) { return ours <= 2.0; });
        Row& growth = addRow("heap growth, frame 1000 to " + std::to_string(n) + suffix, "bytes",
                             "0", [](double ours, double) { return ours <= 0.0; });
        // Both rows stay in the table without figures and read "not measured".
        if (!allocationsCounted()) {
            per_frame.note = "not measured: the allocator cannot be replaced in this build";
            continue;
        }
        std::fprintf(stderr, "allocations%s\n", suffix.c_str());
        const std::string addr = "127.88.0.5";
        RawListener listener(addr);
        std::thread sender = senderThread([&] { blast(listener, 60, n); });
        BenchClient app;
        app.setSamplingEnabled(sampling);
        // The first 1000 frames are left out, so what is allocated once at the start counts
        // neither as allocations a frame nor as growth.
        app.mark_a = 1000;
        app.mark_b = n;
        if (connectAndStream(app, addr)) {
            // Counts this thread alone, so the sender's allocations stay out. The counter is not
            // reset between the two passes, which does no harm because only the difference between
            // the marks is used.
            countThreadAllocations(true);
            while (app.frames < n && app.isActive()) app.waitForEvent();
            countThreadAllocations(false);
        }
        app.disconnect();
        sender.join();
        if (app.frames == n) {
            // Frames 1001..n lie between the marks, hence n - 1000: 1998000 allocations over a
            // million frames make 2.0, just within the target.
            per_frame.ours.push_back(double(app.allocs_b - app.allocs_a) / double(n - 1000));
            // The heap figure covers the whole process. blast builds its bytes before the first
            // send and holds them while it waits for the client to close, so the sender does not
            // move this difference.
            growth.ours.push_back(double(app.heap_b - app.heap_a));
        }
        if (!sampling) per_frame.note = "60 channels, counted by a replaced malloc";
    }
}

// ------------------------------------------------------------------ unload

// One load, use (a client made and destroyed) and unload of the C library, as
// a plug-in host that reloads does; false when the library cannot be loaded.
bool loadUseUnload(const char* path)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    // These must match the C library's declarations by hand, as dlsym gives an untyped address: a
    // handle is an int here.
    typedef int (*Create)(void*);
    typedef void (*Destroy)(int);
    const Create create = reinterpret_cast<Create>(dlsym(library, "vorx_create_client"));
    const Destroy destroy = reinterpret_cast<Destroy>(dlsym(library, "vorx_client_destroy"));
    if (create != nullptr && destroy != nullptr) destroy(create(nullptr));
    // Also done when a symbol was missing, so that each successful dlopen is paired with a
    // dlclose. The result below just tests the pointers and calls nothing in the unloaded library.
    dlclose(library);
    return create != nullptr && destroy != nullptr;
}

// A copy of the C library under a name of its own, so that the program's own
// link to the library (the core row's) does not keep the one loaded here in
// place; empty when it cannot be made.
std::string privateCopyOfTheCLibrary()
{
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's.
    char path[] = "/tmp/vorx-bench-unload-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return "";
    FILE* in = std::fopen(VORX_C_LIBRARY_PATH, "rb");
    bool copied = in != nullptr;
    char buffer[65536];
    for (std::size_t n; copied && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        // A short write counts as a failure and ends the loop.
        copied = write(out, buffer, n) == ssize_t(n);
    }
    if (in != nullptr) std::fclose(in);
    // close comes first in the expression so that it runs after a failed copy too; its own failure
    // counts, since a write error may not show until then.
    copied = close(out) == 0 && copied;
    if (!copied) unlink(path);
    // On success the file belongs to the caller, which has to unlink it.
    return copied ? path : "";
}

void unloadRow()
{
    Row& row = addRow("heap left by 100 loads and unloads of the C library", "bytes", "0",
                      [](double ours, double) { return ours <= 0.0; });
    if (!allocationsCounted()) {
        row.note = "not measured: the allocator cannot be replaced in this build";
        return;
    }
    const std::string library = privateCopyOfTheCLibrary();
    if (library.empty()) {
        row.note = "not measured: no copy of the library could be made in /tmp";
        return;
    }
    row.note =
        "heap in use after cycles 11..110 of dlopen, a client made and destroyed, "
        "dlclose, less before";
    for (int round = 0; round < g_options.rounds; ++round) {
        std::fprintf(stderr, "unload round %d\n", round + 1);
        bool loaded = true;
        // Ten cycles before the first reading, so that what the process allocates once for loading
        // is not taken for a leak. Once a cycle fails, loaded stays false and both loops stop.
        for (int i = 0; i < 10 && loaded; ++i) loaded = loadUseUnload(library.c_str());
        const std::int64_t before = heapBytesInUse();
        for (int i = 0; i < 100 && loaded; ++i) loaded = loadUseUnload(library.c_str());
        if (!loaded) {
            row.note = std::string("not measured: ") + dlerror();
            break;
        }
        row.ours.push_back(double(heapBytesInUse() - before));
    }
    unlink(library.c_str());
}

// ------------------------------------------------------------------ sampler

#if VORX_BENCH_EIGEN
// One round of a sampler row: n frames of random poses, all sent before the
// clock starts (so that the receiver never waits for the sender), received in
// a waitForEvent loop, each followed by k samples between it and the frame
// before, at fractions (i + 0.5) / k. ns a joint a sample: the frame's
// handling (receive, and the sampler's or the Eigen job's work on arrival)
// and its k samples, over frames 5..n-1. Ours with sampling on, the baseline
// with it off and the Eigen job fed from frameReceived.
double samplerRound(const std::string& addr, int n_joints, int k, bool eigen, int n,
                    long* not_interpolated)
{
    const int n_channels = 6 * n_joints;
    // The seed is fixed, so both contenders get the same poses in every round, and the receiver
    // can look up what was sent.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    std::vector<std::vector<float>> poses(16, std::vector<float>(std::size_t(n_channels)));
    for (auto& pose : poses) {
        for (float& v : pose) v = degrees(rng);
    }
    RawListener listener(addr);
    std::atomic<bool> sent{false};
    std::thread sender = senderThread([&] {
        const int fd = listener.accept();
        if (fd < 0) {
            // The receiver may be waiting for this flag, so it is set on failure as well.
            sent = true;
            return;
        }
        // Room for the whole round in the socket's buffer.
        const int room = 4 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        // The start and all frames go into one buffer, sent in one call. With 100 joints a frame
        // holds 2400 bytes of floats, so 1000 frames come to about 2.4 MB, less than the 4 MiB
        // asked for.
        std::vector<std::uint8_t> bytes = sessionStart(n_channels);
        FramePacket frame(n_channels);
        for (int i = 0; i < n; ++i) {
            frame.setFrame(i);
            for (int c = 0; c < n_channels; ++c) {
                frame.setValue(c, poses[std::size_t(i % 16)][std::size_t(c)]);
            }
            bytes.insert(bytes.end(), frame.bytes().begin(), frame.bytes().end());
        }
        sendAll(fd, bytes.data(), bytes.size());
        sent = true;
        awaitClose(fd, 60000);
        closeFd(fd);
    });
    EigenJob job(n_joints);
    BenchClient app;
    // Exactly one of the two does the work on a frame's arrival: the library's sampler or the
    // Eigen job.
    app.setSamplingEnabled(!eigen);
    if (eigen) app.eigen = &job;
    std::int64_t busy_ns = 0;
    long timed = 0;
    if (connectAndStream(app, addr)) {
        while (!sent) sleepNs(1000000);
        std::vector<float> values;
        values.reserve(std::size_t(n_channels));
        while (app.frames < n && app.isActive()) {
            // The zero-based index of the frame about to arrive; the pose it carries and its slot
            // in arrival_ns follow from it.
            const long before = app.frames;
            const std::int64_t t0 = nowNs();
            while (app.frames == before && app.isActive()) app.waitForEvent();
            // From index 5 on, all five arrival slots are filled. With before = 7 the newest is in
            // slot 2 and slot 3 still holds frame 3, four intervals earlier, hence the 4e9 in the
            // rate.
            if (before >= 5 && app.frames > before) {
                // From the frame before to the fractions, at the rate the
                // sampler estimates from the same arrivals.
                const double rate =
                    4e9 / double(app.arrival_ns[before % 5] - app.arrival_ns[(before + 1) % 5]);
                for (int i = 0; i < k; ++i) {
                    if (eigen) {
                        job.sample((float(i) + 0.5f) / float(k), values);
                    } else {
                        // The argument is a step in seconds from the last position, not a
                        // position. Starting at the previous frame, k = 4 steps by 0.5 / 4 and
                        // then by 1 / 4 of an interval, which gives 0.125, 0.375, 0.625 and 0.875,
                        // the fractions the Eigen job is given directly.
                        app.sample(values, float((i == 0 ? 0.5 : 1.0) / k / rate));
                    }
                    const float x = values[0];
                    // Frame i carries pose i % 16, and adding 15 gives the pose before it: for
                    // index 32 these are poses 0 and 15. A sample equal to either in channel 0 was
                    // not taken between the two frames; it is counted and reported in the row's
                    // note.
                    const float newer = poses[std::size_t(before % 16)][0];
                    const float older = poses[std::size_t((before + 15) % 16)][0];
                    if (x == newer || x == older) ++*not_interpolated;
                }
                busy_ns += nowNs() - t0;
                ++timed;
            }
            // Back at the newest frame, not timed (the Eigen job knows its
            // fractions without it).
            if (!eigen) app.sample(values, 1e6f);
        }
    }
    app.disconnect();
    sender.join();
    // For example 1.2 ms over 1000 frames, with 4 samples of 30 joints each, is 10 ns a joint a
    // sample. A larger k spreads the cost of receiving a frame over more samples.
    return timed > 0 ? double(busy_ns) / double(timed) / k / n_joints : NAN;
}
#endif

void samplerRows()
{
#if VORX_BENCH_EIGEN
    const int n = g_options.quick ? 200 : 1000;
    for (int n_joints : {30, 100}) {
        for (int k : {1, 4}) {
            Row& row = addRow("sample, " + std::to_string(n_joints) + " joints, " +
                                  (k == 1 ? "once" : "4 times") + " a frame",
                              "ns a joint", "<= 1.0x", [](double, double r) { return r <= 1.0; });
            if (n_joints == 30 && k == 1) {
                row.note = std::to_string(n) +
                           " frames a round of 3 rotation + 3 translation channels a joint, each "
                           "frame's handling and its samples; baseline: sampling off and Eigen "
                           "(single precision) in frameReceived turning each frame's Euler angles "
                           "into quaternions, then per sample a slerp and back to Euler angles";
            }
            // Adds up over all rounds and both contenders of this row.
            long not_interpolated = 0;
            for (int round = 0; round < g_options.rounds; ++round) {
                std::fprintf(stderr, "sampler %d joints, %d a frame, round %d\n", n_joints, k,
                             round + 1);
                // The two take turns at going first.
                double ours = NAN, base = NAN;
                for (int turn = 0; turn < 2; ++turn) {
                    const bool eigen = (turn == 0) == (round % 2 == 0);
                    const double v =
                        samplerRound("127.88.0.6", n_joints, k, eigen, n, &not_interpolated);
                    (eigen ? base : ours) = v;
                }
                row.ours.push_back(ours);
                row.baseline.push_back(base);
                row.ratio.push_back(ours / base);
            }
            if (not_interpolated > 0) {
                row.note += (row.note.empty() ? "" : "; ") + std::to_string(not_interpolated) +
                            " samples did not interpolate";
            }
        }
    }
#else
    // Keeps a line in the table, without a verdict, when there is no baseline to compare with.
    Row& row = addRow("sample", "ns a joint", "<= 1.0x", nullptr);
    row.note =
        "skipped: Eigen 3 was not found when this program was built (apt-get install "
        "libeigen3-dev, then build again)";
#endif
}

// An option that takes a value is recognised only if another argument follows. As the last
// argument it falls through to the final branch and is refused like an unknown one.
bool parseArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            // At least one round: atoi gives 0 for text that is not a number, which becomes 1
            // here.
            g_options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--quick") {
            g_options.quick = true;
        } else if (arg == "--cpus" && i + 1 < argc) {
            // Both numbers are required; "3" alone converts one field and is refused.
            if (std::sscanf(argv[++i], "%d,%d", &g_options.sender_cpu, &g_options.receiver_cpu) !=
                2) {
                return false;
            }
        } else if (arg == "--only" && i + 1 < argc) {
            g_options.only = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!parseArguments(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--quick] [--cpus SENDER,RECEIVER] "
                     "[--only latency|waiting|idle|throughput|core|allocations|sampler|unload]\n",
                     argv[0]);
        return 2;
    }
    if (g_options.sender_cpu < 0) pickCpus(&g_options.sender_cpu, &g_options.receiver_cpu);
    // The clients run on this thread. New threads inherit its affinity on Linux, so each sender
    // has to pin itself to its own processor.
    pinToCpu(g_options.receiver_cpu);

    // The rows run one after another, and each joins its threads before it returns, so one row's
    // work does not weigh on the next and addresses can be used again.
    if (wanted("latency")) latencyRows();
    if (wanted("waiting")) waitingCpuRow();
    if (wanted("idle")) idlePollRow();
    if (wanted("throughput")) throughputRows();
#if VORX_BENCH_CORE
    if (wanted("core")) coreRow();
#endif
    if (wanted("allocations")) allocationRows();
    if (wanted("sampler")) samplerRows();
    if (wanted("unload")) unloadRow();

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    std::printf("vorx_bench %s, nproc %ld, sender on processor %d, receiver on %d, %d rounds%s\n",
                date, sysconf(_SC_NPROCESSORS_ONLN), g_options.sender_cpu, g_options.receiver_cpu,
                g_options.rounds, g_options.quick ? " (quick)" : "");
    std::printf(
        "ours and baseline: medians over the rounds; ratio: median of the rounds' ratios\n\n");
    // Printed once all rows are done; until then progress shows on stderr. The exit code is 0
    // whatever the verdicts, so a script has to read the table.
    printTable(stdout);
    return 0;
}
