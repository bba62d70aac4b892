/*
 * Runs the accepting end of a loopback connection from the test's own thread, with waits held to a
 * deadline. The constructor creates, binds and listens; accept() must then succeed before bytes
 * can move. Sends go through the connection's writer and end in flushAll(), while reads take bytes
 * straight from the connection's descriptor, past any bytes the connection itself has already
 * taken in. _takeError() moves the library's pending error into _error.
 */
#include "support/testserver.h"

#include <thread>

#include "Nk/except.h"
#include "Nk/socket_c.h"

namespace vorxtest {

namespace {

typedef std::chrono::steady_clock Clock;

// Waits until fd is readable (data, end of stream or an error) or deadline
// passes.
bool waitReadableUntil(NkSocketHandle fd, Clock::time_point deadline)
{
    if (fd < 0) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A deadline already past becomes a wait of zero, not a negative one. With 1500000 us left,
    // the call gets 1 second and 500000 us.
    const long long us = left.count() > 0 ? left.count() : 0;
    return NkSocketsWaitReadyFlagged(&fd, nullptr, 1, static_cast<int>(us / 1000000),
                                     static_cast<int>(us % 1000000)) > 0;
}

}  // namespace

bool waitReadable(VORXConnection& connection, std::chrono::milliseconds timeout)
{
    // Bytes the connection has already taken in do not show on its socket.
    if (connection.isReadable()) return true;
    return waitReadableUntil(connection.descriptor(), Clock::now() + timeout);
}

TestServer::TestServer(const std::string& address) : _address(address)
{
    _listener.create();
    if (!NkErrorOccurred()) {
        _listener.bind(_address.c_str(), VORXConnection::port);
    }
    if (!NkErrorOccurred()) {
        _listener.listen();
    }
    // The message is taken before close() can touch the error state. Closing the listener is what
    // makes listening() report the failure.
    if (NkErrorOccurred()) {
        _takeError("listen");
        if (_listener.isValid()) {
            _listener.close();
        }
        NkClearError();
    }
}

TestServer::~TestServer()
{
    _connection.close();
    closeListener();
}

void TestServer::closeListener()
{
    if (_listener.isValid()) {
        _listener.close();
        NkClearError();
    }
}

bool TestServer::accept(std::chrono::milliseconds timeout)
{
    // The earlier client goes even if the accept below fails, so a failed call does not leave the
    // old connection in place.
    _connection.close();
    if (!_listener.isValid()) {
        _error = "accept: not listening";
        return false;
    }
    if (!waitReadableUntil(_listener.descriptor(), Clock::now() + timeout)) {
        _error = "accept: no client connected in time";
        return false;
    }
    if (!_connection.acceptFrom(_listener)) {
        _takeError("accept");
        return false;
    }
    // Room in the kernel for everything a test sends at once, so that a
    // client reading on this same thread later finds it all there.
    NkSocketSetSendBufferSize(_connection.descriptor(), 4 << 20);
    return true;
}

bool TestServer::sendHeader()
{
    if (!_connection.isOpen()) {
        return false;
    }
    if (!_connection.sendHeader()) {
        _takeError("sendHeader");
        return false;
    }
    return flushAll();
}

bool TestServer::sendRaw(const Bytes& bytes)
{
    if (!_connection.isOpen()) {
        return false;
    }
    if (_connection.write(bytes.data(), bytes.size()) < 0) {
        _error = "sendRaw: the socket refused the bytes";
        return false;
    }
    return flushAll();
}

bool TestServer::flushAll(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // The clock is read after a flush, so even a zero timeout gets one attempt. A connection that
    // closes midway ends the loop with the same message as a timeout.
    while (_connection.isOpen()) {
        _connection.flush();
        if (_connection.allSent()) {
            return true;
        }
        // The layer has no bounded wait for room: look again shortly.
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _error = "flushAll: bytes still queued";
    return false;
}

bool TestServer::_waitReadable(Clock::time_point deadline)
{
    // The client may be waiting for bytes still queued here before it answers, so they are pushed
    // out first.
    _connection.flush();
    return waitReadableUntil(_connection.descriptor(), deadline);
}

Bytes TestServer::readRaw(std::size_t n, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    Bytes out(n);
    std::size_t got = 0;
    // One deadline covers the whole loop, so a client that trickles bytes cannot prolong it. With
    // n of 0 the socket is not touched.
    while (got < n && _connection.isOpen() && _waitReadable(deadline)) {
        const long k = NkSocketReceive(_connection.descriptor(), out.data() + got, n - got, true);
        if (k == 0) {
            break;  // the client closed
        }
        if (k < 0) {
            const int error = NkSocketLastError();
            if (NkSocketWouldBlock(error) || NkSocketInterrupted(error)) {
                continue;
            }
            break;
        }
        got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
}

Bytes TestServer::readPacket(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    const Bytes prefix = readRaw(2, timeout);
    if (prefix.size() < 2) {
        return Bytes();
    }
    // The prefix is big-endian: bytes 1 and 2 give 258. The body then gets only the time the
    // prefix left over.
    const std::size_t size = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
    const Bytes body = readRaw(
        size, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    return body.size() == size ? body : Bytes();
}

bool TestServer::nothingArrives(std::chrono::milliseconds timeout)
{
    // End of stream also counts as readable, so a client that closes makes this false.
    return _connection.isOpen() && !_waitReadable(Clock::now() + timeout);
}

bool TestServer::clientClosed(std::chrono::milliseconds timeout)
{
    if (!_connection.isOpen() || !_waitReadable(Clock::now() + timeout)) {
        return false;
    }
    unsigned char byte;
    // If the client did send something, this read consumes one byte of it and the result is false.
    const long k = NkSocketReceive(_connection.descriptor(), &byte, 1, true);
    // End of stream, or a reset: any failure but "nothing there".
    return k == 0 || (k < 0 && !NkSocketWouldBlock(NkSocketLastError()));
}

void TestServer::_takeError(const char* what)
{
    _error = what;
    if (NkErrorOccurred()) {
        _error += std::string(": ") + NkErrorMessage().text();
    }
    NkClearError();
}

}  // namespace vorxtest
