// VORXConnection where only POSIX can tell: the descriptor's flags after a
// blocking wait, a signal that cuts the wait short, and a reset after unread
// bytes (under Wine, over Linux sockets, it reads as an orderly end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Nk/binarybuffer.h"
#include "support/bytes.h"

#include "connection_fixture.h"

namespace {

using vorxtest::Bytes;

TEST_F(Connection, ResetAfterTwoHeaderBytesIsAReadError)
{
    ASSERT_TRUE(server.sendRaw({'v', 'o'}));
    resetOnClose(server);
    server.closeConnection();
    ASSERT_TRUE(vorxtest::waitReadable(client));
    EXPECT_EQ(client.checkForHeader(false), VORXConnection::HeaderReadErrorResultCode);
    EXPECT_TRUE(client.isOpen());
}

// A blocking check that found nothing waits inside recv; afterwards a check
// that must not block still returns at once, and a send finds the socket in
// non-blocking mode again, so a request never waits either.
TEST_F(Connection, AfterABlockingWaitNothingElseWaits)
{
    const int fd = static_cast<int>(server.connection().descriptor());
    std::thread later([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char packet[] = {0x00, 0x01, '1'};
        (void)::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    });
    NkBinaryBuffer body;
    const VORXConnection::ResultCode result = client.checkForPacket(&body, true);
    later.join();
    ASSERT_EQ(result, VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'1'}));

    // Should the check wait after all, this thread ends it after 2 s.
    std::atomic<bool> returned{false};
    std::thread rescue([fd, &returned] {
        for (int i = 0; i < 200 && !returned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (returned) return;
        const unsigned char packet[] = {0x00, 0x01, '0'};
        (void)::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    });
    const auto before = std::chrono::steady_clock::now();
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::NoPacketResultCode);
    returned = true;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    rescue.join();

    ASSERT_TRUE(client.sendEndPacket());
    EXPECT_NE(::fcntl(static_cast<int>(client.descriptor()), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(server.readPacket(), (Bytes{'e'}));
}

// After a blocking wait, receive() still waits for all its bytes when a
// signal whose handler does not restart calls arrives during the wait.
TEST_F(Connection, ReceiveAfterABlockingWaitOutlastsASignal)
{
    const int fd = static_cast<int>(server.connection().descriptor());
    std::thread first([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const unsigned char packet[] = {0x00, 0x01, '1'};
        (void)::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    });
    NkBinaryBuffer body;
    const VORXConnection::ResultCode result = client.checkForPacket(&body, true);
    first.join();
    ASSERT_EQ(result, VORXConnection::PacketReceivedResultCode);

    struct sigaction on_alarm = {};
    on_alarm.sa_handler = [](int) {};
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &previous), 0);
    const pthread_t receiver = ::pthread_self();
    std::thread later([fd, receiver] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(receiver, SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char rest[] = {'a', 'b'};
        (void)::send(fd, rest, sizeof rest, MSG_NOSIGNAL);
    });
    unsigned char bytes[2] = {0, 0};
    const int got = client.receive(bytes, sizeof bytes);
    later.join();
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[1], 'b');
}

}  // namespace
