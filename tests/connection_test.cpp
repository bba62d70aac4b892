// VORXConnection over real loopback TCP: the header check, the packet
// framing, sending through the writer, closing and the failure paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "support/testserver.h"

#include "connection_fixture.h"

namespace {

using vorxtest::Bytes;
using vorxtest::TestServer;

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
    const NkSocketHandle fd = server.connection().descriptor();
    std::thread rest([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char bytes[] = {'c', 'd'};
        (void)NkSocketWrite(fd, bytes, static_cast<unsigned>(sizeof bytes));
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
// connection closed, and not one byte of the request reaches the server.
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
    EXPECT_EQ(server.readRaw(3), Bytes{});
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

// Bytes received but not yet read from the client's socket.
int unreadOnSocket(const VORXConnection& connection)
{
    return NkSocketPendingBytes(connection.descriptor());
}

// Everything that arrived together is taken in by one read, and then handed
// out a header or a packet per call, in order, without the socket: it holds
// nothing more once the first call has returned.
TEST_F(Connection, ManyPacketsFromOneRead)
{
    Bytes wire = {'v', 'o', 'r', 'x'};
    std::vector<Bytes> bodies;
    for (int i = 0; i < 200; ++i) {
        bodies.push_back(Bytes(1 + i % 37, static_cast<unsigned char>(i)));
        const Bytes packet = vorxtest::framed(bodies.back());
        wire.insert(wire.end(), packet.begin(), packet.end());
        if (i == 100) wire.insert(wire.end(), {0x00, 0x00});  // a size of 0 among them
    }
    ASSERT_TRUE(server.sendRaw(wire));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of it, not a part
    ASSERT_EQ(client.checkForHeader(false), VORXConnection::HeaderReceivedResultCode);
    EXPECT_EQ(unreadOnSocket(client), 0);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        NkBinaryBuffer body;
        ASSERT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode)
            << "packet " << i;
        EXPECT_EQ(vorxtest::bytesOf(body), bodies[i]) << "packet " << i;
        if (i == 100) {
            NkBinaryBuffer none;
            EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::InvalidPacketResultCode);
        }
    }
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::NoPacketResultCode);
}

struct StraddleCase
{
    const char* name;
    std::size_t first_part;  // bytes of the second packet sent with the first
};

void PrintTo(const StraddleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionStraddle : public Connection, public ::testing::WithParamInterface<StraddleCase>
{
};

// A packet cut between two reads: the first read brings a whole packet and
// the start of the next; the call that takes the second packet waits for the
// rest of it, which a thread sends later.
TEST_P(ConnectionStraddle, SecondReadCompletesThePacket)
{
    const Bytes first = vorxtest::framed({'a', 'b', 'c'});
    Bytes second_body(3000);
    for (std::size_t i = 0; i < second_body.size(); ++i) {
        second_body[i] = static_cast<unsigned char>(i * 13);
    }
    const Bytes second = vorxtest::framed(second_body);
    const std::size_t cut = GetParam().first_part;
    Bytes wire = first;
    wire.insert(wire.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_TRUE(server.sendRaw(wire));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    NkBinaryBuffer body;
    ASSERT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(unreadOnSocket(client), 0);

    const NkSocketHandle fd = server.connection().descriptor();
    const Bytes rest(second.begin() + static_cast<std::ptrdiff_t>(cut), second.end());
    std::thread later([fd, &rest] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)NkSocketWrite(fd, rest.data(), static_cast<unsigned>(rest.size()));
    });
    NkBinaryBuffer next;
    const VORXConnection::ResultCode result = client.checkForPacket(&next, false);
    later.join();
    EXPECT_EQ(result, VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(next), second_body);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionStraddle,
                         ::testing::Values(StraddleCase{"inside_the_size", 1},
                                           StraddleCase{"after_the_size", 2},
                                           StraddleCase{"inside_the_body", 1500}),
                         [](const ::testing::TestParamInfo<StraddleCase>& info) {
                             return std::string(info.param.name);
                         });

// More than one read's worth at once: packets that straddle the end of what
// one read takes in arrive whole and in order.
TEST_F(Connection, PacketsBeyondOneReadArriveWhole)
{
    Bytes wire;
    std::vector<Bytes> bodies;
    for (int i = 0; i < 9; ++i) {
        bodies.push_back(Bytes(40000 + 999 * i, static_cast<unsigned char>('A' + i)));
        const Bytes packet = vorxtest::framed(bodies.back());
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(server.sendRaw(wire));
    for (const Bytes& expected : bodies) {
        ASSERT_TRUE(vorxtest::waitReadable(client));
        NkBinaryBuffer body;
        ASSERT_EQ(client.checkForPacket(&body, true), VORXConnection::PacketReceivedResultCode);
        EXPECT_EQ(vorxtest::bytesOf(body), expected);
    }
}

// Packets taken in and not yet handed out end with the stream: first they,
// then the read error.
TEST_F(Connection, BufferedPacketsComeBeforeTheEndOfStream)
{
    Bytes wire = vorxtest::framed({'1'});
    const Bytes second = vorxtest::framed({'2', '2'});
    wire.insert(wire.end(), second.begin(), second.end());
    wire.insert(wire.end(), {0x00, 0x09, 'c', 'u', 't'});
    ASSERT_TRUE(server.sendRaw(wire));
    server.closeConnection();
    ASSERT_TRUE(vorxtest::waitReadable(client));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NkBinaryBuffer a, b, c;
    EXPECT_EQ(client.checkForPacket(&a, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(a), (Bytes{'1'}));
    EXPECT_EQ(client.checkForPacket(&b, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(b), (Bytes{'2', '2'}));
    EXPECT_EQ(client.checkForPacket(&c, false), VORXConnection::PacketReadErrorResultCode);
    EXPECT_FALSE(NkErrorOccurred());
}

// What was taken in and not handed out goes with the connection: a later
// connection of the same object starts from its own first byte.
TEST_F(Connection, CloseDropsWhatWasTakenIn)
{
    // Whole packets only: half of one left behind would hang the next read.
    Bytes wire = vorxtest::framed({'o', 'l', 'd'});
    wire.insert(wire.end(), {0x00, 0x03, 'o', 'l', 'd', 0x00, 0x01, 'h'});
    ASSERT_TRUE(server.sendRaw(wire));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NkBinaryBuffer first;
    ASSERT_EQ(client.checkForPacket(&first, false), VORXConnection::PacketReceivedResultCode);
    client.close();

    TestServer second(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(second.listening()) << second.error();
    ASSERT_TRUE(client.open(second.address().c_str()));
    ASSERT_TRUE(second.accept());
    ASSERT_TRUE(second.sendPacket({'n', 'e', 'w'}));
    ASSERT_TRUE(vorxtest::waitReadable(client));
    NkBinaryBuffer body;
    EXPECT_EQ(client.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'n', 'e', 'w'}));
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::NoPacketResultCode);
}

// An accepted connection reads no byte beyond the packet it hands out, so an
// accepting side that polls descriptors still sees the next one waiting.
TEST_F(Connection, AcceptedSideLeavesTheNextPacketOnTheSocket)
{
    ASSERT_TRUE(client.sendOnLinePacket());
    ASSERT_TRUE(client.sendEndPacket());
    VORXConnection& accepted = server.connection();
    ASSERT_TRUE(vorxtest::waitReadable(accepted));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NkBinaryBuffer body;
    ASSERT_EQ(accepted.checkForPacket(&body, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(body), (Bytes{'1'}));
    EXPECT_EQ(unreadOnSocket(accepted), 3);
    NkBinaryBuffer next;
    ASSERT_EQ(accepted.checkForPacket(&next, false), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(next), (Bytes{'e'}));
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
