// What only POSIX has: errno and the resolver's own words, descriptor flags,
// signals that cut a wait short, descriptors numbered above 1023.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket_fixture.h"

namespace {

// A failed lookup leaves its reason in h_errno, a failed connect in errno, and the resolves field
// picks which one a case expects. Both outputs are compared whole: the recorded error message and
// the diagnostics on stderr.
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
        // Copied straight after the call, because a later library call could replace h_errno
        // before the expected texts are built.
        const int host_error = h_errno;
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(NkErrorOccurred());
        // The host is joined in as plain text, so "per%scent%d%n.invalid" has to come back with
        // its percent signs intact in the message and in the diagnostics.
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
        // The next round asserts that no error is pending after create(), so this round's error
        // has to go first.
        NkClearError();
    }
}

TEST_F(SocketTest, DescriptorsAreCloseOnExec)
{
    NkSocket socket;
    socket.create();
    ASSERT_TRUE(socket.isValid());
    // F_GETFD reads the descriptor flags, which are separate from the status flags of F_GETFL. On
    // a bad descriptor fcntl returns -1, which has the FD_CLOEXEC bit set too, so the validity
    // check above keeps such a failure from passing as success.
    EXPECT_NE(::fcntl(static_cast<int>(socket.descriptor()), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SocketTest, SetNonBlockingTogglesOnlyNonBlockingFlag)
{
    NkSocket socket;
    socket.create();
    const int fd = socket.descriptor();
    // A second status flag that must survive both changes.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND), 0);
    // Both expected values derive from this snapshot. Comparing whole flag words, not just the
    // O_NONBLOCK bit, catches a setter that overwrites the other flags, such as O_APPEND.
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

// Printing must leave errno as it was, so that a caller can print first and still build its
// message from the same error. A code without a name of its own is printed as a number, as ENOENT
// gives "unexpected error: 2".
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
        // Set after the capture has started, since opening the capture may itself change errno.
        errno = c.error;
        NkSocketPrintErrno();
        // Saved before the captured text is fetched, because that reads a file and could change
        // errno.
        const int after = errno;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
        EXPECT_EQ(after, c.error);
    }
}

// A volatile sig_atomic_t is the kind of object a signal handler may write while the code it
// interrupted reads it.
volatile sig_atomic_t n_signals = 0;

// The handler only counts, as it can run in the middle of nearly any call. Having a handler at all
// is what turns SIGUSR1 from ending the process into interrupting a wait.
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

    // One byte is there before the read starts, so receive has a partial result in hand when it
    // begins to wait.
    serverSends("a");
    // Taken on the test's thread: inside the lambda pthread_self would name the sending thread,
    // and the signals would miss the wait.
    const pthread_t reader = ::pthread_self();
    // The steps fall at about 30, 60, 90 and 120 ms: signal, "bc", signal, "d". One interruption
    // thus comes with one byte read and the other with three, and neither may lose bytes or end
    // the read early.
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
    // Joined before the old handler returns: should receive come back early, a signal may still be
    // on its way, and the default action of SIGUSR1 ends the process.
    late.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(n_signals, 2);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(ConnectedSocketTest, ReadyOnAClosedDescriptorFailsWithEbadf)
{
    // The duplicate has a number of its own, so closing it leaves the client's socket open.
    // Nothing is opened before the check, so the number stays unused.
    const int closed = ::dup(static_cast<int>(client.descriptor()));
    ASSERT_GE(closed, 0);
    ::close(closed);
    // Cleared so that the EBADF below can only come from the call under test.
    errno = 0;
    EXPECT_EQ(NkSocketReady(closed), -1);
    EXPECT_EQ(errno, EBADF);
}

// Readiness works beyond the 1024 descriptors a select() set can hold.
TEST_F(ConnectedSocketTest, ReadyOnDescriptorAbove1023)
{
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit is one above the highest descriptor number allowed, so 1100 permits numbers up to
    // 1099. A process may raise its soft limit as far as the hard one.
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
    // dup returns the lowest free number, so the copies fill the gaps from below until one reaches
    // 1024. That one is closed again to leave its number to the client. At most 1024 numbers lie
    // below, so 1100 rounds suffice.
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
    // The client keeps its high number once created, so the fillers can go now. Closed any
    // earlier, they would let create() take a low number.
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
