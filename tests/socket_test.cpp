// NkSocket and the platform layer against real listeners on this test's own
// loopback addresses, on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket_fixture.h"

namespace {

// The refused connect and the failed lookup give the Linux words on every
// platform; the name lookup's own wording is checked where it is the
// resolver's (socket_posix_test).
TEST_F(SocketTest, FailedConnectSaysWhyInLinuxWords)
{
    const std::string refused = vorxtest::nextLoopbackAddress();  // nothing listens there
    NkSocket socket;
    socket.create();
    ::testing::internal::CaptureStderr();
    socket.connect(refused.c_str(), kPort);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to connect to host: \"" + refused + "\".\nECONNREFUSED\n");
    ASSERT_TRUE(NkErrorOccurred());
    EXPECT_EQ(lastMessage(),
              "Error connecting to " + refused + " on port 4161: Connection refused");
    // Cleared so that the assertion after the second connect can only be met by a new failure.
    NkClearError();

    NkSocket unnamed;
    unnamed.create();
    ::testing::internal::CaptureStderr();
    unnamed.connect("no such host.invalid", kPort);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(NkErrorOccurred());
    const std::string prefix = "Error connecting to no such host.invalid on port 4161: ";
    // Asserted, not just expected: substr below throws if the message is shorter than the prefix.
    ASSERT_EQ(lastMessage().substr(0, prefix.size()), prefix);
    const std::string reason = lastMessage().substr(prefix.size());
    // The resolver's wording differs between systems, so any text that is not blank will do, as
    // long as no raw WSA code shows in it.
    EXPECT_NE(reason.find_first_not_of(' '), std::string::npos) << "no reason given";
    EXPECT_EQ(reason.find("WSA"), std::string::npos) << reason;
    EXPECT_NE(diagnostics.find("couldn't get server \"no such host.invalid\" by name\n"),
              std::string::npos)
        << diagnostics;
}

// Every operation on an object that holds no descriptor records its own
// message and returns normally.
TEST_F(SocketTest, OperationsWithoutDescriptorRecordTheirMessages)
{
    const std::string host = vorxtest::nextLoopbackAddress();
    struct Case
    {
        const char* name;
        // A plain function pointer, to which only lambdas without captures convert. That is why
        // the host comes in as a parameter.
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
             // Filled with sevens so that the zeros checked below must have been written by
             // receive, which clears the buffer even when it fails.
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
             // A failed accept must leave the target without a descriptor, so the caller can test
             // it with isValid().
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
        // create() is left out on purpose, so each operation meets an object that has held no
        // descriptor yet.
        NkSocket socket;
        c.operation(socket, host);
        ASSERT_TRUE(NkErrorOccurred());
        EXPECT_EQ(lastMessage(), c.message);
        // The failed operation must not have opened a descriptor on its own.
        EXPECT_FALSE(socket.isValid());
        // Without this, the next case could pass its NkErrorOccurred() check on the error left by
        // this one.
        NkClearError();
    }
}

// The first close has to forget the descriptor number. If the object kept it, a second close could
// hit an unrelated file that has been given the same number since.
TEST_F(SocketTest, CloseTwiceRecordsBadDescriptorAndStaysEmpty)
{
    NkSocket socket;
    socket.create();
    ASSERT_TRUE(socket.isValid());
    socket.close();
    EXPECT_FALSE(NkErrorOccurred());
    EXPECT_FALSE(socket.isValid());
    socket.close();
    ASSERT_TRUE(NkErrorOccurred());
    EXPECT_EQ(lastMessage(), withErrno("Error closing socket: ", EBADF));
    EXPECT_FALSE(socket.isValid());
}

// The result is the count of bytes that came before the end of the stream, and the unfilled part
// of the buffer is zeroed. With "ab" and room for 4, receive returns 2 and leaves 'a', 'b', 0, 0.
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
        // SetUp has already connected the pair for the first case. Later cases need a new one,
        // because each round closes the server end.
        if (!first) {
            client.close();
            connectClient();
        }
        first = false;
        serverSends(c.sent);
        // Bytes already sent still arrive ahead of the end of the stream. The close is what ends
        // the read for "ab": with the peer open, receive would go on waiting for two more bytes.
        server.close();
        // A non-zero fill, so that the zeros expected in the tail cannot be left over from
        // initialization.
        BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(client.receive(buffer, c.n), c.result);
        EXPECT_FALSE(NkErrorOccurred());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.sent.size()), c.sent);
        for (unsigned i = static_cast<unsigned>(c.sent.size()); i < 4; ++i) EXPECT_EQ(buffer[i], 0);
    }
}

// The read waits for bytes that are not there yet.
TEST_F(ConnectedSocketTest, ReceiveWaitsForBytesSentLater)
{
    serverSends("a");
    // The fixture has put the client in non-blocking mode, so a bare read would return after "a".
    // receive has to do the waiting itself, across two gaps of about 30 ms.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        serverSends("bc");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        serverSends("d");
    });
    BYTE buffer[4] = {};
    const int got = client.receive(buffer, 4);
    // Joined before the checks, as the thread uses the fixture's server and destroying a
    // std::thread that is still joinable ends the program.
    late.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_FALSE(NkErrorOccurred());
}

// The mode reads back as set, also where the system cannot be asked
// (Windows keeps it in the object).
TEST_F(ConnectedSocketTest, NonBlockingModeReadsBackAsSet)
{
    // connectClient() has already switched the mode on, so the test starts from true.
    EXPECT_TRUE(client.isNonBlocking());
    client.setNonBlocking(false);
    EXPECT_FALSE(client.isNonBlocking());
    client.setNonBlocking(true);
    EXPECT_TRUE(client.isNonBlocking());
    EXPECT_FALSE(NkErrorOccurred());
}

// The end of the stream counts as ready too, since a read then returns 0 at once. A caller
// therefore learns of a closed peer by ready() being true and receive() giving 0.
TEST_F(ConnectedSocketTest, ReadyOnlyWhenAReadWouldNotWait)
{
    EXPECT_FALSE(client.ready());
    serverSends("x");
    // The bounded wait gives the byte time to arrive, so the ready() after it does not race the
    // delivery.
    EXPECT_TRUE(clientBecomesReady());
    EXPECT_TRUE(client.ready());
    BYTE byte = 0;
    EXPECT_EQ(client.receive(&byte, 1), 1);
    // Readiness follows what is left to read: taking the only byte makes it false again.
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
    // Starting at -1 shows that the call writes both flags, also when it times out and nothing is
    // ready.
    int flags[2] = {-1, -1};
    const auto start = std::chrono::steady_clock::now();
    // The last two arguments are seconds and microseconds: 0 and 50000 make 50 ms. A result of 0
    // means the time ran out, and the steady clock proves that the call did not return early.
    EXPECT_EQ(NkSocketsWaitReadyFlagged(fds, flags, 2, 0, 50000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);

    serverSends("x");
    // Only the receiving end becomes readable, so the count is 1 and the flags, in the order of
    // fds, are 1 for the client and 0 for the server.
    EXPECT_EQ(NkSocketsWaitReadyFlagged(fds, flags, 2, -1, 0), 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
}

TEST_F(ConnectedSocketTest, SendWithoutBlockingReturnsZeroWhenBuffersAreFull)
{
    const std::vector<BYTE> chunk(65536, 0x5A);
    int last = -1;
    // The server never reads: the loopback buffers fill within a few MiB.
    for (int i = 0; i < 10000; ++i) {
        last = client.sendWithoutBlocking(chunk.data(), static_cast<unsigned>(chunk.size()));
        // A short send is progress and the loop goes on; only 0 means that no byte was taken. The
        // cap of 10000 chunks of 64 KiB, 625 MiB in all, ends the loop even if 0 is not returned.
        ASSERT_GE(last, 0) << NkSocketErrorText(NkSocketLastError()).text();
        if (last == 0) break;
    }
    EXPECT_EQ(last, 0);
    // Full buffers are a normal outcome that the caller retries later, so no error may be
    // recorded.
    EXPECT_FALSE(NkErrorOccurred());
}

// A send to a closed peer fails with -1, in the Linux words on every platform,
// and does not kill the process (MSG_NOSIGNAL: no SIGPIPE).
TEST_F(ConnectedSocketTest, SendToClosedPeerFailsWithoutSignal)
{
    server.close();
    ASSERT_TRUE(clientBecomesReady());
    const BYTE byte = 1;
    int result = 0;
    // The first send after the close can still succeed, because the system accepts the byte before
    // the peer has answered with a reset. Hence up to 100 tries, with a pause after each success
    // for the reset to arrive.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = client.sendWithoutBlocking(&byte, 1);
        if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read before the checks, so that no other call can replace the last error. Either text may
    // come, depending on how the system reports the lost connection.
    const std::string reason = NkSocketErrorText(NkSocketLastError()).text();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reason == "Broken pipe" || reason == "Connection reset by peer") << reason;
    // sendWithoutBlocking reports failure through its result and the last error alone, unlike
    // send, which records a message as well.
    EXPECT_FALSE(NkErrorOccurred());
}

}  // namespace
