// VORXConnection over real loopback TCP: the header check, the packet
// framing, sending through the writer, closing and the failure paths.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "support/testserver.h"

namespace {

using vorxtest::Bytes;
using vorxtest::TestServer;

// Makes the server end's close reset the connection, so that the client's
// next read fails with ECONNRESET instead of seeing an orderly end.
void resetOnClose(TestServer& server)
{
    const struct linger abortive = {1, 0};
    ::setsockopt(server.connection().descriptor(), SOL_SOCKET, SO_LINGER, &abortive,
                 sizeof abortive);
}

class Connection : public ::testing::Test
{
protected:
    Connection() : server(vorxtest::nextLoopbackAddress()) {}

    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_TRUE(client.open(server.address().c_str())) << NkErrorMessage().text();
        ASSERT_TRUE(server.accept()) << server.error();
        ASSERT_FALSE(NkErrorOccurred());
    }

    void TearDown() override
    {
        // Every path of the connection leaves the error state as it found it.
        EXPECT_FALSE(NkErrorOccurred());
        NkClearError();
    }

    TestServer server;
    VORXConnection client;
};

struct HeaderCase
{
    const char* name;
    Bytes bytes;
    enum
    {
        Stay,
        Close,
        Reset
    } then;
    VORXConnection::ResultCode expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionHeader : public Connection, public ::testing::WithParamInterface<HeaderCase>
{
};

TEST_P(ConnectionHeader, GivesItsResult)
{
    const HeaderCase& c = GetParam();
    if (!c.bytes.empty()) {
        ASSERT_TRUE(server.sendRaw(c.bytes));
    }
    if (c.then == HeaderCase::Reset) {
        resetOnClose(server);
    }
    if (c.then != HeaderCase::Stay) {
        server.closeConnection();
    }
    if (c.expected != VORXConnection::NoHeaderResultCode) {
        ASSERT_TRUE(vorxtest::waitReadable(client));
    }
    EXPECT_EQ(client.checkForHeader(false), c.expected);
    EXPECT_TRUE(client.isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionHeader,
    ::testing::Values(
        HeaderCase{"right",
                   {'v', 'o', 'r', 'x'},
                   HeaderCase::Stay,
                   VORXConnection::HeaderReceivedResultCode},
        HeaderCase{"last_byte_wrong",
                   {'v', 'o', 'r', 'X'},
                   HeaderCase::Stay,
                   VORXConnection::InvalidHeaderResultCode},
        HeaderCase{"first_byte_wrong",
                   {'x', 'o', 'r', 'x'},
                   HeaderCase::Stay,
                   VORXConnection::InvalidHeaderResultCode},
        HeaderCase{"closed_after_two",
                   {'v', 'o'},
                   HeaderCase::Close,
                   VORXConnection::InvalidHeaderResultCode},
        HeaderCase{
            "closed_at_once", {}, HeaderCase::Close, VORXConnection::InvalidHeaderResultCode},
        HeaderCase{"reset_after_two",
                   {'v', 'o'},
                   HeaderCase::Reset,
                   VORXConnection::HeaderReadErrorResultCode},
        HeaderCase{"nothing_yet", {}, HeaderCase::Stay, VORXConnection::NoHeaderResultCode}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(Connection, HeaderFromTheAcceptingSide)
{
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(vorxtest::waitReadable(client));
    EXPECT_EQ(client.checkForHeader(true), VORXConnection::HeaderReceivedResultCode);
    // The header is read once: nothing else is waiting.
    EXPECT_EQ(client.checkForHeader(false), VORXConnection::NoHeaderResultCode);
}

TEST_F(Connection, OneBytePacket)
{
    ASSERT_TRUE(server.sendRaw({0x00, 0x01, 'x'}));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    NkBinaryBuffer body;
    EXPECT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'x'}));
}

TEST_F(Connection, LargestPacket)
{
    Bytes body(65535);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<unsigned char>(i * 7);
    }
    const Bytes wire = vorxtest::framed(body);
    ASSERT_EQ(wire[0], 0xFF);
    ASSERT_EQ(wire[1], 0xFF);
    ASSERT_TRUE(server.sendRaw(wire));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    NkBinaryBuffer received;
    EXPECT_EQ(client.checkForPacket(&received, true), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(received), body);
}

TEST_F(Connection, ZeroSizeConsumesOnlyItsTwoBytes)
{
    ASSERT_TRUE(server.sendRaw({0x00, 0x00, 0x00, 0x02, 'a', 'b'}));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::InvalidPacketResultCode);
    EXPECT_EQ(none.begin(), nullptr);
    NkBinaryBuffer body;
    EXPECT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'a', 'b'}));
    EXPECT_TRUE(client.isOpen());
}

TEST_F(Connection, NothingReadableWithoutBlocking)
{
    NkBinaryBuffer body;
    EXPECT_EQ(client.checkForPacket(&body, false), VORXConnection::NoPacketResultCode);
    EXPECT_EQ(body.begin(), nullptr);
}

struct CutCase
{
    const char* name;
    Bytes bytes;
    bool reset;
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionCut : public Connection, public ::testing::WithParamInterface<CutCase>
{
};

// The stream ends (or breaks) inside a packet: a read error, the error state
// cleared, the connection left open for its owner to close.
TEST_P(ConnectionCut, GivesReadError)
{
    const CutCase& c = GetParam();
    if (!c.bytes.empty()) {
        ASSERT_TRUE(server.sendRaw(c.bytes));
    }
    if (c.reset) {
        resetOnClose(server);
    }
    server.closeConnection();
    ASSERT_TRUE(vorxtest::waitReadable(client));
    NkBinaryBuffer body;
    EXPECT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReadErrorResultCode);
    EXPECT_FALSE(NkErrorOccurred());
    EXPECT_TRUE(client.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionCut,
                         ::testing::Values(CutCase{"nothing", {}, false},
                                           CutCase{"one_size_byte", {0x00}, false},
                                           CutCase{"mid_body", {0x00, 0x05, 'a', 'b'}, false},
                                           CutCase{"reset_mid_body", {0x00, 0x05, 'a', 'b'}, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.name);
                         });

// Once a packet has begun to arrive, even a non-blocking check waits for the
// rest of it. The rest comes from another thread, since this one waits.
TEST_F(Connection, PartialPacketIsWaitedFor)
{
    ASSERT_TRUE(server.sendRaw({0x00, 0x04, 'a', 'b'}));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    const int fd = server.connection().descriptor();
    std::thread rest([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char bytes[] = {'c', 'd'};
        (void)::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    });
    NkBinaryBuffer body;
    const VORXConnection::ResultCode result = client.checkForPacket(&body, false);
    rest.join();
    EXPECT_EQ(result, VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(Connection, LargestBodyLeavesWithItsPrefix)
{
    const std::string name(65533, 'n');
    ASSERT_TRUE(client.sendSavePacket(name));
    const Bytes wire = server.readRaw(65537);
    ASSERT_EQ(wire.size(), 65537u);
    EXPECT_EQ(wire[0], 0xFF);
    EXPECT_EQ(wire[1], 0xFF);
    EXPECT_EQ(wire[2], 's');
    EXPECT_EQ(wire[65536], 0);
    EXPECT_TRUE(server.nothingArrives());
}

// A body above 65535 bytes cannot be framed: refused before anything is
// written, the connection still usable.
TEST_F(Connection, OversizedBodyIsRefused)
{
    EXPECT_FALSE(client.sendSavePacket(std::string(65534, 'n')));
    EXPECT_FALSE(
        client.sendMarkPacket(VORXClass::StartMarkType, 1, std::string(70000, 'm').c_str()));
    EXPECT_FALSE(client.sendJointAttachPacket(std::string(40000, 'a'), std::string(30000, 'b')));
    EXPECT_FALSE(client.sendJointPropertyPacket(std::string(65532, 'p'), "", ""));
    EXPECT_FALSE(client.lastSendError().empty());
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(server.nothingArrives());
    EXPECT_TRUE(client.sendJointPropertyPacket(std::string(65531, 'p'), "", ""));
    EXPECT_EQ(server.readPacket().size(), 65535u);
}

TEST_F(Connection, CloseTwiceDoesNothingTheSecondTime)
{
    client.close();
    EXPECT_FALSE(client.isOpen());
    client.close();
    EXPECT_FALSE(client.isOpen());
    EXPECT_FALSE(NkErrorOccurred());
    EXPECT_TRUE(server.clientClosed());
}

class Recorder : public VORXConnection::Listener
{
public:
    void connectionError(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

// An error left pending by someone else makes the send fail: the message goes
// to the listener and to lastSendError(), the state is cleared, the
// connection closed.
TEST_F(Connection, SendWithErrorPendingFails)
{
    Recorder recorder;
    client.setListener(&recorder);
    NkSetError("%s", "earlier failure");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.sendOnLinePacket());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "packet send error\n");
    EXPECT_EQ(recorder.messages, std::vector<std::string>{"earlier failure"});
    EXPECT_EQ(client.lastSendError(), "earlier failure");
    EXPECT_FALSE(NkErrorOccurred());
    EXPECT_FALSE(client.isOpen());
}

// A socket that refuses the bytes loses the packet: that is a failed send,
// not a success to be found out at the next read.
TEST_F(Connection, SendOnBrokenConnectionFails)
{
    resetOnClose(server);
    server.closeConnection();
    testing::internal::CaptureStderr();
    bool sent = true;
    for (int i = 0; i < 100 && sent; ++i) {
        sent = client.sendEndPacket();
        if (sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sent);
    EXPECT_EQ(diagnostics, "packet send error\n");
    EXPECT_EQ(client.lastSendError().rfind("Error sending data on socket: ", 0), 0u)
        << client.lastSendError();
    EXPECT_FALSE(client.isOpen());
    EXPECT_FALSE(NkErrorOccurred());
}

// Bytes the socket did not take are dropped at close; a later connection of
// the same object never sees them.
TEST_F(Connection, QueuedBytesDoNotReachTheNextConnection)
{
    const std::vector<unsigned char> chunk(1 << 20, 0xAB);
    for (int i = 0; i < 256 && client.allSent(); ++i) {
        ASSERT_GE(client.write(chunk.data(), chunk.size()), 0);
    }
    ASSERT_FALSE(client.allSent()) << "the kernel took 256 MiB without a reader";
    client.close();
    EXPECT_TRUE(client.allSent());

    TestServer second(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(second.listening()) << second.error();
    ASSERT_TRUE(client.open(second.address().c_str()));
    ASSERT_TRUE(second.accept());
    ASSERT_TRUE(client.sendOnLinePacket());
    EXPECT_EQ(second.readRaw(3), (Bytes{0x00, 0x01, '1'}));
    EXPECT_TRUE(second.nothingArrives());
}

TEST(ConnectionOpen, RefusedConnectLeavesTheMessage)
{
    const std::string host = vorxtest::nextLoopbackAddress();
    VORXConnection client;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.open(host.c_str()));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(NkErrorOccurred());
    EXPECT_EQ(std::string(NkErrorMessage().text()),
              "Error connecting to " + host + " on port 4161: Connection refused");
    NkClearError();
    EXPECT_FALSE(client.isOpen());
}

// A closed connection can be opened again.
TEST(ConnectionOpen, ReopensAfterClose)
{
    TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    VORXConnection client;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.open(server.address().c_str()));
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.sendHeader());
        ASSERT_TRUE(vorxtest::waitReadable(client));
        EXPECT_EQ(client.checkForHeader(true), VORXConnection::HeaderReceivedResultCode);
        client.close();
        EXPECT_TRUE(server.clientClosed());
    }
    EXPECT_FALSE(NkErrorOccurred());
}

}  // namespace
