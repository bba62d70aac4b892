// An in-thread server end for tests that talk to the client over real
// loopback TCP. It listens on the test's own loopback address, port 4161,
// accepts into a VORXConnection (the protocol's own accepting side) and is
// driven step by step from the test's thread: send the header, send packets
// with the connection's senders, send raw bytes for malformed input, read
// what the client sent with deadlines, close.
//
//     vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
//     ASSERT_TRUE(server.listening()) << server.error();
//     VORXConnection client;
//     ASSERT_TRUE(client.open(server.address().c_str()));
//     ASSERT_TRUE(server.accept());
//     ASSERT_TRUE(server.sendHeader());
//     ASSERT_TRUE(server.connection().sendOnLinePacket() && server.flushAll());
//     ... the client reads ...
//     EXPECT_EQ(server.readPacket(), (vorxtest::Bytes{'b'}));
//
// Everything the server end sends is pushed into the kernel before the call
// returns (or the call fails after its deadline), so a client reading on the
// same thread never waits for bytes still queued here. Every wait is bounded
// by a deadline; no call can hang. The server end never leaves a record
// pending in the process-wide error state.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "Nk/socket.h"
#include "misc/vorxconnection.h"
#include "support/bytes.h"

namespace vorxtest {

// The deadline of every wait unless a call is given its own: never reached
// when all is well, and wide for a loaded machine and Wine's slow loopback.
constexpr std::chrono::milliseconds default_timeout{60000};

// Waits until a read on connection would not wait (data or end of stream),
// flushing its writer first. False after timeout. Use it before a blocking
// checkForHeader or checkForPacket on the client side, so that a missing
// packet fails the test instead of hanging it.
bool waitReadable(VORXConnection& connection, std::chrono::milliseconds timeout = default_timeout);

class TestServer
{
public:
    // Listens on address, port 4161. Check listening() before use.
    explicit TestServer(const std::string& address);
    // Closes the accepted connection and the listener.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& address() const { return _address; }
    bool listening() const { return _listener.isValid(); }
    // The message of the last failure of this server end (listen, accept),
    // empty when none.
    const std::string& error() const { return _error; }

    // Accepts the next pending connection into connection(), waiting up to
    // timeout for a client. A connected client's connect has returned
    // already (the kernel completes it), so call this after it. Closes an
    // earlier accepted connection first.
    bool accept(std::chrono::milliseconds timeout = default_timeout);
    bool accepted() const { return _connection.isOpen(); }
    // The accepting side: use its senders (sendOnLinePacket,
    // sendAnimationData, ...), then flushAll().
    VORXConnection& connection() { return _connection; }

    // The four header bytes, flushed.
    bool sendHeader();
    // Exactly these bytes, nothing added, flushed.
    bool sendRaw(const Bytes& bytes);
    bool sendRaw(std::initializer_list<unsigned char> bytes) { return sendRaw(Bytes(bytes)); }
    // The size prefix and body, flushed.
    bool sendPacket(const Bytes& body) { return sendRaw(framed(body)); }
    // Pushes everything queued in the connection's writer into the kernel.
    // False when it is still not all sent after timeout (the client does not
    // read and the kernel's buffers are full).
    bool flushAll(std::chrono::milliseconds timeout = default_timeout);

    // Reads up to n bytes, returning once n have arrived, the client closed,
    // or timeout has passed; the result holds what arrived.
    Bytes readRaw(std::size_t n, std::chrono::milliseconds timeout = default_timeout);
    // Reads one packet and returns its body (without the size prefix). An
    // empty result means no whole packet arrived in time (a packet's body is
    // never empty on the wire: a zero size is returned as no packet).
    Bytes readPacket(std::chrono::milliseconds timeout = default_timeout);
    // True when nothing at all arrives within timeout.
    bool nothingArrives(std::chrono::milliseconds timeout = std::chrono::milliseconds(50));
    // True when the client closes within timeout without sending anything
    // more first.
    bool clientClosed(std::chrono::milliseconds timeout = default_timeout);

    // Closes the accepted connection (queued bytes are dropped); the
    // listener stays, so accept() can take another client.
    void closeConnection() { _connection.close(); }
    // Stops listening: a later connect to the address is refused.
    void closeListener();

private:
    // Waits for the connection's socket to become readable; false on timeout.
    bool _waitReadable(std::chrono::steady_clock::time_point deadline);
    void _takeError(const char* what);

    std::string _address;
    std::string _error;
    NkSocket _listener;
    VORXConnection _connection;
};

}  // namespace vorxtest
