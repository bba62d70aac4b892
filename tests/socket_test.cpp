// NkSocket and the descriptor layer against real listeners on this test's own
// loopback addresses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "Nk/socket.h"
#include "Nk/socket_c.h"
#include "support/loopback.h"

namespace {

const int kPort = 4161;

std::string lastMessage()
{
    return NkErrorMessage().text();
}

std::string withErrno(const char* prefix, int error)
{
    return prefix + std::string(strerror(error));
}

class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override { NkClearError(); }
    void TearDown() override { NkClearError(); }
};

// A listener on a fresh loopback address, a client connected to it the way
// the connection connects, and the server end of that connection.
class ConnectedSocketTest : public SocketTest
{
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        host = vorxtest::nextLoopbackAddress();
        listener.create();
        listener.bind(host.c_str(), kPort);
        listener.listen();
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
        connectClient();
    }

    void connectClient()
    {
        client.create();
        client.connect(host.c_str(), kPort);
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
        client.setNonBlocking(true);
        client.setNoDelay(true);
        listener.accept(server);
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
    }

    void serverSends(const std::string& bytes)
    {
        ASSERT_EQ(server.send(reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<unsigned>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }

    // Waits (bounded) until the client sees input.
    bool clientBecomesReady()
    {
        int flag = 0;
        const NkSocketHandle fd = client.descriptor();
        return NkSocketsWaitReadyFlagged(&fd, &flag, 1, 5, 0) == 1 && flag == 1;
    }

    std::string host;
    NkSocket listener;
    NkSocket server;
    NkSocket client;
};

TEST_F(SocketTest, FailedConnectRecordsHostPortAndReason)
{
    struct Case
    {
        std::string host;
        bool resolves;
    };
    const std::string refused = vorxtest::nextLoopbackAddress();  // nothing listens there
    const std::vector<Case> cases = {
        // Names the resolver rejects without asking a name server, so that
        // nothing leaves the loopback network.
        {"no such host.invalid", false},
        // Outside text never becomes a format.
        {"per%scent%d%n.invalid", false},
        {refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        NkSocket socket;
        socket.create();
        ASSERT_FALSE(NkErrorOccurred());
        ::testing::internal::CaptureStderr();
        socket.connect(c.host.c_str(), kPort);
        const int host_error = h_errno;
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(NkErrorOccurred());
        const std::string prefix = "Error connecting to " + c.host + " on port 4161: ";
        if (c.resolves) {
            EXPECT_EQ(lastMessage(), prefix + strerror(ECONNREFUSED));
            EXPECT_EQ(diagnostics,
                      "failed to connect to host: \"" + c.host + "\".\nECONNREFUSED\n");
        } else {
            ASSERT_NE(host_error, 0);
            EXPECT_EQ(lastMessage(), prefix + hstrerror(host_error));
            EXPECT_EQ(diagnostics, "gethostbyname: hostname=" + c.host + ", errno=" +
                                       std::to_string(host_error) + " (" + hstrerror(host_error) +
                                       ")\ncouldn't get server \"" + c.host + "\" by name\n");
        }
        NkClearError();
    }
}

// Every operation on an object that holds no descriptor records its own
// message and returns normally.
TEST_F(SocketTest, OperationsWithoutDescriptorRecordTheirMessages)
{
    const std::string host = vorxtest::nextLoopbackAddress();
    struct Case
    {
        const char* name;
        void (*operation)(NkSocket&, const std::string& host);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"close", [](NkSocket& s, const std::string&) { s.close(); },
         withErrno("Error closing socket: ", EBADF)},
        {"isNonBlocking", [](NkSocket& s, const std::string&) { EXPECT_FALSE(s.isNonBlocking()); },
         withErrno("Error getting socket options: ", EBADF)},
        {"setNonBlocking", [](NkSocket& s, const std::string&) { s.setNonBlocking(true); },
         withErrno("Error getting socket options: ", EBADF)},
        {"receive",
         [](NkSocket& s, const std::string&) {
             BYTE buffer[3] = {7, 7, 7};
             EXPECT_EQ(s.receive(buffer, 3), -1);
             EXPECT_EQ(buffer[0] | buffer[1] | buffer[2], 0);
         },
         withErrno("Error receiving data on socket: ", EBADF)},
        {"send",
         [](NkSocket& s, const std::string&) {
             const BYTE byte = 1;
             EXPECT_EQ(s.send(&byte, 1), -1);
         },
         withErrno("Error sending data on socket: ", EBADF)},
        {"bind", [](NkSocket& s, const std::string& h) { s.bind(h.c_str(), kPort); },
         withErrno("Error binding socket: ", EBADF)},
        {"listen", [](NkSocket& s, const std::string&) { s.listen(); },
         "Could not listen on invalid socket"},
        {"accept",
         [](NkSocket& s, const std::string&) {
             NkSocket into;
             s.accept(into);
             EXPECT_FALSE(into.isValid());
         },
         withErrno("Error accepting connection on socket: ", EBADF)},
        {"connect",
         [](NkSocket& s, const std::string& h) {
             ::testing::internal::CaptureStderr();
             s.connect(h.c_str(), kPort);
             EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                       "failed to connect to host: \"" + h + "\".\nEBADF\n");
         },
         "Error connecting to " + host + " on port 4161: " + strerror(EBADF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NkSocket socket;
        c.operation(socket, host);
        ASSERT_TRUE(NkErrorOccurred());
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_FALSE(socket.isValid());
        NkClearError();
    }
}

TEST_F(SocketTest, CloseTwiceRecordsBadDescriptorAndStaysEmpty)
{
    NkSocket socket;
    socket.create();
    ASSERT_TRUE(socket.isValid());
    EXPECT_NE(::fcntl(socket.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    socket.close();
    EXPECT_FALSE(NkErrorOccurred());
    EXPECT_FALSE(socket.isValid());
    socket.close();
    ASSERT_TRUE(NkErrorOccurred());
    EXPECT_EQ(lastMessage(), withErrno("Error closing socket: ", EBADF));
    EXPECT_FALSE(socket.isValid());
}

TEST_F(SocketTest, SetNonBlockingTogglesOnlyNonBlockingFlag)
{
    NkSocket socket;
    socket.create();
    const int fd = socket.descriptor();
    // A second status flag that must survive both changes.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND), 0);
    const int before = ::fcntl(fd, F_GETFL);
    ASSERT_EQ(before & O_NONBLOCK, 0);
    ASSERT_NE(before & O_APPEND, 0);

    socket.setNonBlocking(true);
    EXPECT_TRUE(socket.isNonBlocking());
    EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);
    socket.setNonBlocking(false);
    EXPECT_FALSE(socket.isNonBlocking());
    EXPECT_EQ(::fcntl(fd, F_GETFL), before);
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(SocketTest, PrintErrnoWritesNamesAndKeepsErrno)
{
    struct Case
    {
        int error;
        const char* text;
    };
    const Case cases[] = {
        {EPERM, "EPERM\n"},
        {EINTR, "EINTR\n"},
        {EBADF, "EBADF\n"},
        {EAGAIN, "EAGAIN\n"},
        {EACCES, "EACCES\n"},
        {EFAULT, "EFAULT\n"},
        {ENOTSOCK, "ENOTSOCK\n"},
        {EAFNOSUPPORT, "EAFNOSUPPORT\n"},
        {EADDRINUSE, "EADDRINUSE\n"},
        {ENETUNREACH, "ENETUNREACH\n"},
        {EISCONN, "EISCONN\n"},
        {ETIMEDOUT, "ETIMEDOUT\n"},
        {ECONNREFUSED, "ECONNREFUSED\n"},
        {EHOSTUNREACH, "EHOSTUNREACH: No route to host.\n"},
        {EALREADY, "EALREADY\n"},
        {EINPROGRESS, "EINPROGRESS\n"},
        {ENOENT, "unexpected error: 2\n"},
        {0, "unexpected error: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ::testing::internal::CaptureStderr();
        errno = c.error;
        NkSocketPrintErrno();
        const int after = errno;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(after, c.error);
    }
}

TEST_F(ConnectedSocketTest, ReceiveFillsWhatArrivedBeforePeerClosed)
{
    struct Case
    {
        std::string sent;
        unsigned n;
        int result;
    };
    const std::vector<Case> cases = {
        {"ab", 4, 2},
        {"", 4, 0},
        {"abcd", 4, 4},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        if (!first) {
            client.close();
            connectClient();
        }
        first = false;
        serverSends(c.sent);
        server.close();
        BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(client.receive(buffer, c.n), c.result);
        EXPECT_FALSE(NkErrorOccurred());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.sent.size()), c.sent);
        for (unsigned i = static_cast<unsigned>(c.sent.size()); i < 4; ++i) EXPECT_EQ(buffer[i], 0);
    }
}

volatile sig_atomic_t n_signals = 0;

void countSignal(int)
{
    n_signals = n_signals + 1;
}

// The non-blocking read waits for bytes that are not there yet, and a signal
// that interrupts the wait does not end the read.
TEST_F(ConnectedSocketTest, ReceiveWaitsForTheRestOfTheBytes)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = countSignal;  // no SA_RESTART: the wait sees EINTR
    struct sigaction saved;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
    n_signals = 0;

    serverSends("a");
    const pthread_t reader = ::pthread_self();
    std::thread late([this, reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        serverSends("bc");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        serverSends("d");
    });
    BYTE buffer[4] = {};
    const int got = client.receive(buffer, 4);
    late.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(n_signals, 2);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(ConnectedSocketTest, ReadyOnlyWhenAReadWouldNotWait)
{
    EXPECT_FALSE(client.ready());
    serverSends("x");
    EXPECT_TRUE(clientBecomesReady());
    EXPECT_TRUE(client.ready());
    BYTE byte = 0;
    EXPECT_EQ(client.receive(&byte, 1), 1);
    EXPECT_FALSE(client.ready());

    server.close();
    EXPECT_TRUE(clientBecomesReady());
    EXPECT_TRUE(client.ready());
    EXPECT_EQ(client.receive(&byte, 1), 0);
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(ConnectedSocketTest, WaitFlagsReadyDescriptorsAndTimesOut)
{
    const NkSocketHandle fds[2] = {client.descriptor(), server.descriptor()};
    int flags[2] = {-1, -1};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NkSocketsWaitReadyFlagged(fds, flags, 2, 0, 50000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);

    serverSends("x");
    EXPECT_EQ(NkSocketsWaitReadyFlagged(fds, flags, 2, -1, 0), 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);

    const int closed = ::dup(client.descriptor());
    ASSERT_GE(closed, 0);
    ::close(closed);
    errno = 0;
    EXPECT_EQ(NkSocketReady(closed), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ConnectedSocketTest, SendWithoutBlockingReturnsZeroWhenBuffersAreFull)
{
    const std::vector<BYTE> chunk(65536, 0x5A);
    int last = -1;
    // The server never reads: the loopback buffers fill within a few MiB.
    for (int i = 0; i < 10000; ++i) {
        last = client.sendWithoutBlocking(chunk.data(), static_cast<unsigned>(chunk.size()));
        ASSERT_GE(last, 0) << strerror(errno);
        if (last == 0) break;
    }
    EXPECT_EQ(last, 0);
    EXPECT_FALSE(NkErrorOccurred());
}

// MSG_NOSIGNAL: a send to a closed peer fails with -1 and does not kill the
// process with SIGPIPE.
TEST_F(ConnectedSocketTest, SendToClosedPeerFailsWithoutSignal)
{
    server.close();
    ASSERT_TRUE(clientBecomesReady());
    const BYTE byte = 1;
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = client.sendWithoutBlocking(&byte, 1);
        if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    EXPECT_FALSE(NkErrorOccurred());
}

// Readiness works beyond the 1024 descriptors a select() set can hold.
TEST_F(ConnectedSocketTest, ReadyOnDescriptorAbove1023)
{
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1100) {
        if (limit.rlim_max < 1100) GTEST_SKIP() << "the descriptor limit is below 1100";
        limit.rlim_cur = 1100;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot raise the limit";
    }
    client.close();
    // Occupy every free descriptor below 1024, so that the next socket is
    // numbered above.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::dup(null_fd);
        ASSERT_GE(fd, 0) << strerror(errno);
        if (fd >= 1024) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    client.create();
    for (int fd : fillers) ::close(fd);
    ::close(null_fd);
    ASSERT_GE(client.descriptor(), 1024);

    client.connect(host.c_str(), kPort);
    ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
    client.setNonBlocking(true);
    listener.accept(server);
    ASSERT_FALSE(NkErrorOccurred()) << lastMessage();

    EXPECT_FALSE(client.ready());
    serverSends("hi");
    EXPECT_TRUE(clientBecomesReady());
    EXPECT_TRUE(client.ready());
    BYTE buffer[2] = {};
    EXPECT_EQ(client.receive(buffer, 2), 2);
    EXPECT_EQ(buffer[1], 'i');
}

}  // namespace
