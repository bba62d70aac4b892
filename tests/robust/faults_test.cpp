// Fault injection: the C++ client (checked flavour) against a loopback server
// end that misbehaves: it closes the connection at every byte of a session,
// resets it, falls silent, never reads, or the client is destroyed in the
// middle of things. Whatever happens, the client ends with connectionClosed
// or its header error, leaves no record pending in the error state, gives
// back its memory, and can connect again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Nk/except.h"
#include "heapcount.h"
#include "robust_support.h"
#include "support/loopback.h"

namespace {

using vorxtest::Bytes;
using vorxtest::Log;

// The session every test plays: header, on-line, skeleton, streaming, frames,
// marks. Each item raises exactly one event.
struct Session
{
    Bytes bytes;
    // Where each item ends in bytes, and the event it raises.
    std::vector<std::size_t> ends;
    Log events;

    void add(const Bytes& item, const std::string& event)
    {
        bytes.insert(bytes.end(), item.begin(), item.end());
        ends.push_back(bytes.size());
        events.push_back(event);
    }
    void addPacket(const Bytes& body, const std::string& event)
    {
        add(vorxtest::framed(body), event);
    }
    // The events of the items that arrive whole when only the first n bytes
    // are sent.
    Log eventsWithin(std::size_t n) const
    {
        Log log;
        for (std::size_t i = 0; i < ends.size() && ends[i] <= n; ++i) log.push_back(events[i]);
        return log;
    }
};

Session scriptedSession()
{
    Session s;
    s.add(Bytes{'v', 'o', 'r', 'x'}, "established");
    s.addPacket(Bytes{'1'}, "on-line");
    s.addPacket(vorxtest::animationBody(vorxtest::chainSkeleton(3)), "skeleton 3 12");
    s.addPacket(Bytes{'b'}, "streaming");
    for (int f = 0; f < 4; ++f) {
        const VORXClass::Timecode tc =
            f % 2 ? VORXClass::Timecode() : VORXClass::Timecode(1, 2, 3, f);
        s.addPacket(vorxtest::frameBody(f, 12, tc),
                    "frame " + std::to_string(f) + " 12 " + std::to_string(f % 2 ? 255 : 1));
    }
    s.addPacket(vorxtest::markBody('s', 7, "take"), "mark 7 take");
    s.addPacket(vorxtest::markBody('e', 7, "take"), "mark 7 take");
    return s;
}

const std::chrono::milliseconds settle{5000};

class Faults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        client.setSamplingEnabled(true);
    }

    void connect()
    {
        ASSERT_TRUE(client.connectTo(server.address().c_str()));
        ASSERT_TRUE(server.accept()) << server.error();
    }

    // Plays the whole session on a new connection and ends it with a
    // disconnect; the log must show every event and the closing.
    void playWholeSession()
    {
        log.clear();
        connect();
        ASSERT_TRUE(server.sendRaw(session.bytes));
        ASSERT_TRUE(vorxtest::pollUntil(client, [&] {
            return log.size() >= session.events.size();
        })) << testing::PrintToString(log);
        client.disconnect();
        Log expected = session.events;
        expected.push_back("closed");
        EXPECT_EQ(log, expected);
        EXPECT_FALSE(client.isActive());
        EXPECT_FALSE(NkErrorOccurred());
        EXPECT_EQ(client.bad_samples, 0);
    }

    // Polls until the client has closed; false when it is still active
    // after the deadline.
    bool untilClosed()
    {
        return vorxtest::pollUntil(
            client, [&] { return !client.isActive(); }, settle);
    }

    void resetConnection()
    {
        const struct linger abort_on_close = {1, 0};
        ASSERT_EQ(::setsockopt(server.connection().descriptor(), SOL_SOCKET, SO_LINGER,
                               &abort_on_close, sizeof abort_on_close),
                  0);
        server.closeConnection();
    }

    Session session = scriptedSession();
    vorxtest::TestServer server{vorxtest::nextLoopbackAddress()};
    Log log;
    vorxtest::Recorder client{&log};
};

// The server closes after each prefix of the session, from no byte to all of
// them. Every packet that arrived whole is handled, then the closing is
// reported; before the whole header, the header error instead. The same
// object then connects again and receives the whole session.
TEST_F(Faults, ServerClosingAtEveryByteOffsetIsReportedAndTheClientReconnects)
{
    for (std::size_t cut = 0; cut <= session.bytes.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        log.clear();
        connect();
        ASSERT_TRUE(server.sendRaw(Bytes(session.bytes.begin(), session.bytes.begin() + cut)));
        server.closeConnection();
        ASSERT_TRUE(untilClosed());

        Log expected = session.eventsWithin(cut);
        expected.push_back(expected.empty() ? "error: Invalid header from server." : "closed");
        ASSERT_EQ(log, expected);
        ASSERT_FALSE(client.isConnected());
        ASSERT_FALSE(NkErrorOccurred());

        playWholeSession();
        if (HasFailure()) return;
    }
}

struct ResetCase
{
    const char* name;
    // Bytes of the session sent before the reset: whole packets, or a frame
    // cut in its middle, whose rest the client is waiting for.
    std::size_t n_items;
    std::size_t extra_bytes;
};

void PrintTo(const ResetCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerReset : public Faults, public ::testing::WithParamInterface<ResetCase>
{
};

TEST_P(ServerReset, ReportsTheClosingAndTheClientReconnects)
{
    const ResetCase& c = GetParam();
    connect();
    const std::size_t n = session.ends[c.n_items - 1] + c.extra_bytes;
    ASSERT_TRUE(server.sendRaw(Bytes(session.bytes.begin(), session.bytes.begin() + n)));
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return log.size() >= c.n_items; }));
    resetConnection();
    ASSERT_TRUE(untilClosed());
    Log expected = session.eventsWithin(n);
    expected.push_back("closed");
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(NkErrorOccurred());
    playWholeSession();
}

INSTANTIATE_TEST_SUITE_P(MidStream, ServerReset,
                         ::testing::Values(ResetCase{"after_whole_frames", 6, 0},
                                           ResetCase{"inside_a_frame", 6, 9},
                                           ResetCase{"inside_a_size_prefix", 5, 1}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                             return std::string(info.param.name);
                         });

// A server that sends its header and then nothing: polls keep returning
// false without waiting, and disconnect still works.
TEST_F(Faults, SilentServerAfterTheHeader)
{
    connect();
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return client.isConnected(); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    int n_polls = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(client.checkForEvent());
        ++n_polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(n_polls, 10);
    EXPECT_TRUE(client.isConnected());
    client.disconnect();
    EXPECT_EQ(log, (Log{"established", "closed"}));
    EXPECT_TRUE(server.clientClosed());
    EXPECT_FALSE(NkErrorOccurred());
}

// A server that never reads: the requests pile up in the client's queue far
// beyond what the kernel holds, no request blocks, packets still arrive, and
// disconnect gives the queue back.
TEST_F(Faults, ServerThatNeverReadsLetsTheQueueGrowAndDisconnectFreesIt)
{
    connect();
    ASSERT_TRUE(server.sendHeader() && server.sendPacket(Bytes{'1'}));
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return client.isOnLine(); }));
    const std::string name(60000, 'n');
    const int n_requests = 400;  // 24 MB, several times the kernel's buffers
    const std::size_t before = vorxtest::heapInUse();
    for (int i = 0; i < n_requests; ++i) {
        client.sendStartMark(i, name);
        ASSERT_TRUE(client.isActive()) << "request " << i;
    }
    const bool counted = vorxtest::heapCounted();
    if (counted) {
        const std::size_t queued = vorxtest::heapInUse() - before;
        EXPECT_GT(queued, std::size_t(12) << 20) << "the kernel cannot have taken all of it";
    }

    // Still polled and served while the queue is full.
    EXPECT_FALSE(client.checkForEvent());
    ASSERT_TRUE(server.sendPacket(Bytes{'b'}));
    ASSERT_TRUE(vorxtest::pollUntil(client, [&] { return client.isStreaming(); }));

    client.disconnect();
    if (counted) {
        EXPECT_LT(vorxtest::heapInUse(), before + 4096);
    }
    EXPECT_EQ(log, (Log{"established", "on-line", "streaming", "closed"}));
    EXPECT_FALSE(NkErrorOccurred());
}

// Signals of the application arriving while connect blocks (a timer firing
// every 50 microseconds). With SA_RESTART the kernel resumes each connect, so
// each succeeds; without, a connect cut short fails with the interrupted
// message and leaves the client idle, ready for the next. A refused connect
// still reports the refusal.
TEST_F(Faults, SignalsDuringConnect)
{
    for (const int flags : {SA_RESTART, 0}) {
        SCOPED_TRACE(flags == SA_RESTART ? "with SA_RESTART" : "without SA_RESTART");
        struct sigaction on_alarm = {};
        on_alarm.sa_handler = [](int) {};
        on_alarm.sa_flags = flags;
        struct sigaction previous = {};
        ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &previous), 0);
        const struct itimerval storm = {{0, 50}, {0, 50}};
        const struct itimerval off = {{0, 0}, {0, 0}};
        ASSERT_EQ(::setitimer(ITIMER_REAL, &storm, nullptr), 0);
        int n_connected = 0;
        int n_interrupted = 0;
        const std::string interrupted = "error: Error connecting to " + server.address() +
                                        " on port 4161: " + std::strerror(EINTR);
        log.clear();
        for (int i = 0; i < 200; ++i) {
            if (client.connectTo(server.address().c_str())) {
                ++n_connected;
                if (!server.accept()) break;
                client.disconnect();
            } else {
                ++n_interrupted;
                if (log.empty() || log.back() != interrupted || client.isActive()) break;
                log.pop_back();
            }
        }
        const std::string refused = vorxtest::nextLoopbackAddress();
        bool connected_to_nobody = false;
        // A refusal arrives at once; an interrupted try is tried again.
        for (int i = 0; i < 1000 && !connected_to_nobody; ++i) {
            connected_to_nobody = client.connectTo(refused.c_str());
            if (log.empty() || log.back().find(std::strerror(EINTR)) == std::string::npos) break;
            log.pop_back();
        }
        // A signal still on its way must not meet the previous handler (under
        // valgrind they arrive late): take it before restoring.
        ::setitimer(ITIMER_REAL, &off, nullptr);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigset_t previous_mask;
        ::sigprocmask(SIG_BLOCK, &alarm_only, &previous_mask);
        const struct timespec no_wait = {0, 0};
        while (::sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
        }
        ::sigaction(SIGALRM, &previous, nullptr);
        ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

        EXPECT_EQ(n_connected + n_interrupted, 200);
        if (flags == SA_RESTART) {
            EXPECT_EQ(n_connected, 200);
        }
        EXPECT_FALSE(connected_to_nobody);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "error: Error connecting to " + refused +
                                  " on port 4161: " + std::strerror(ECONNREFUSED));
        log.pop_back();
        EXPECT_EQ(log, Log(std::size_t(n_connected), "closed"));
        EXPECT_FALSE(NkErrorOccurred());
    }
}

struct DestroyCase
{
    const char* name;
    // Items of the session sent before the destruction.
    std::size_t n_items;
    // Bytes of a skeleton of five joints sent as its first three only.
    bool partial_skeleton;
};

void PrintTo(const DestroyCase& c, std::ostream* os)
{
    *os << c.name;
}

class DestroyWhile : public ::testing::TestWithParam<DestroyCase>
{
protected:
    // Connects a new client, plays the case and destroys the client; the log
    // of its hooks is returned through *log.
    void playAndDestroy(Log* log)
    {
        const DestroyCase& c = GetParam();
        std::unique_ptr<vorxtest::Recorder> client(new vorxtest::Recorder(log));
        client->setSamplingEnabled(true);
        ASSERT_TRUE(client->connectTo(server.address().c_str()));
        ASSERT_TRUE(server.accept());
        const std::size_t n = session.ends[c.n_items - 1];
        Bytes bytes(session.bytes.begin(), session.bytes.begin() + n);
        if (c.partial_skeleton) {
            // Three joints in an 'a' packet that announces five.
            Bytes body = vorxtest::animationBody(vorxtest::chainSkeleton(3));
            body.back() = 5;
            const Bytes packet = vorxtest::framed(body);
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        }
        // More frames than are handled, so that some wait in the kernel.
        for (int f = 10; f < 20; ++f) {
            const Bytes frame = vorxtest::framed(vorxtest::frameBody(f, 12, VORXClass::Timecode()));
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(server.sendRaw(bytes));
        const std::size_t n_events = c.n_items + (c.partial_skeleton ? 0 : 2);
        ASSERT_TRUE(vorxtest::pollUntil(*client, [&] { return log->size() >= n_events; }));
        // One more poll handles the partial skeleton, or a frame.
        EXPECT_TRUE(client->checkForEvent());
        const Log before = *log;
        client.reset();
        EXPECT_EQ(*log, before) << "no hook runs during destruction";
        EXPECT_TRUE(server.clientClosed());
        EXPECT_FALSE(NkErrorOccurred());
    }

    Session session = scriptedSession();
    vorxtest::TestServer server{vorxtest::nextLoopbackAddress()};
};

TEST_P(DestroyWhile, RunsNoHookAndGivesBackEverything)
{
    ASSERT_TRUE(server.listening()) << server.error();
    Log first;
    playAndDestroy(&first);  // the first run pays for what is allocated once
    if (HasFailure()) return;
    Log second;
    const std::size_t before = vorxtest::heapInUse();
    playAndDestroy(&second);
    second.clear();
    second.shrink_to_fit();
    if (vorxtest::heapCounted()) {
        EXPECT_EQ(vorxtest::heapInUse(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DestroyWhile,
                         ::testing::Values(DestroyCase{"connected", 2, false},
                                           DestroyCase{"streaming", 6, false},
                                           DestroyCase{"assembling_a_skeleton", 2, true}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
