// NkSocket over the platform layer (Nk/socket_c.h); nothing here knows the
// platform.
#include "Nk/socket.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "Nk/except.h"
#include "Nk/socket_c.h"
#include "Nk/sstream.h"

// The object owns its handle, and -1 means that it holds none.
NkSocket::~NkSocket()
{
    // Nothing is recorded here: a destructor has no caller to test it.
    if (_socket != -1) (void)NkSocketClose(_socket);
}

void NkSocket::create()
{
    if (_socket != -1) (void)NkSocketClose(_socket);
    _socket = NkSocketCreate();
    // A new descriptor starts out blocking, so the remembered mode is reset together with the
    // handle.
    _non_blocking = false;
    if (_socket == -1) {
        NkSetError("Error creating socket: %s", NkSocketErrorText(NkSocketLastError()).text());
    }
    // Address reuse has to be set before bind to have an effect there.
    NkSocketSetReuseAddr(_socket, 1);
}

void NkSocket::close()
{
    if (NkSocketClose(_socket) == -1) {
        NkSetError("Error closing socket: %s", NkSocketErrorText(NkSocketLastError()).text());
    }
    // Forgotten even after a failed close, so the destructor does not close the same number again,
    // which might by then belong to another descriptor.
    _socket = -1;
}

void NkSocket::connect(const char* host, int port)
{
    assert(host != nullptr);
    if (NkSocketConnect(_socket, host, port)) return;
    // Both codes are fetched before anything else runs, since building the message could overwrite
    // them.
    const int error = NkSocketLastError();
    const int host_error = NkHostLastError();

    // The host name is outside text: it goes into the message, never into a
    // format.
    NkOSStream message;
    message << "Error connecting to " << host << " on port " << port;
    // NkSocketConnect clears the host error once the name has resolved, so a nonzero value means
    // that the lookup failed.
    if (host_error != 0) {
        char reason[256];
        NkHostErrorString(host_error, reason, sizeof reason);
        message << ": " << reason;
    } else if (error != 0) {
        message << ": " << NkSocketErrorText(error).text();
    }
    NkSetError(NkStr(message.text()));
}

bool NkSocket::isNonBlocking() const
{
    // The POSIX layer ignores the remembered mode and asks the descriptor. A failed query is
    // reported as blocking.
    const int state = NkSocketGetNonBlocking(_socket, _non_blocking);
    if (state == -1) {
        NkSetError("Error getting socket options: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
        return false;
    }
    return state == 1;
}

void NkSocket::setNonBlocking(bool on)
{
    // -1 means the flags could not be read, -2 that they could not be written. The remembered mode
    // changes only on success.
    const int result = NkSocketSetNonBlocking(_socket, on);
    if (result == 0) {
        _non_blocking = on;
        return;
    }
    const int error = NkSocketLastError();
    NkSetError(
        result == -1 ? "Error getting socket options: %s" : "Error setting socket options: %s",
        NkSocketErrorText(error).text());
}

// Saves the descriptor's mode and switches it to blocking until endBlockingWait restores it. There
// is one place to save it, so pairs must not nest. Failure records no error here.
bool NkSocket::beginBlockingWait()
{
    if (NkSocketBeginBlockingWait(_socket, &_mode_before_wait) == -1) return false;
    _non_blocking = false;
    return true;
}

bool NkSocket::endBlockingWait()
{
    if (NkSocketEndBlockingWait(_socket, _mode_before_wait) == -1) {
        NkSetError("Error setting socket options: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
        return false;
    }
    _non_blocking = true;
    return true;
}

void NkSocket::setNoDelay(bool on)
{
    assert(isValid());
    NkSocketSetNoDelay(_socket, on ? 1 : 0);
}

// Returns 0 when the send buffer is full and -1 on failure, without recording an error.
int NkSocket::sendWithoutBlocking(const BYTE* data, unsigned n)
{
    assert(isNonBlocking());
    const long sent = NkSocketWrite(_socket, data, n);
    return sent > INT_MAX ? INT_MAX : static_cast<int>(sent);
}

bool NkSocket::ready() const
{
    assert(_socket != -1);
    // A failed check returns -1 and so counts as ready too.
    return NkSocketReady(_socket) != 0;
}

int NkSocket::receive(BYTE* buffer, unsigned n)
{
    assert(buffer != nullptr);
    assert(n <= INT_MAX);
    // After a short read the rest of the buffer is zeros.
    std::memset(buffer, 0, n);
    // Waits for all n bytes even on a non-blocking socket; fewer come back only when the peer has
    // closed.
    const int got = NkSocketRead(_socket, buffer, static_cast<int>(n));
    if (got == -1) {
        NkSetError("Error receiving data on socket: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
    }
    return got;
}

// Returns n or -1, never a partial count. For 1000 bytes, a write of 600 may be followed by a 0, a
// wait and a write of 400. After -1 some bytes may already have gone out.
int NkSocket::send(const BYTE* data, unsigned n)
{
    unsigned sent = 0;
    while (sent < n) {
        const long k = NkSocketWrite(_socket, data + sent, n - sent);
        if (k > 0) {
            sent += static_cast<unsigned>(k);
            continue;
        }
        if (k == 0) {
            // A full send buffer on a non-blocking socket: wait for room
            // rather than spin.
            if (NkSocketWaitWritable(_socket) == 1) continue;
        }
        NkSetError("Error sending data on socket: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
        return -1;
    }
    return static_cast<int>(n);
}

int NkSocket::receiveWithoutBlocking(BYTE* buffer, unsigned n)
{
    assert(buffer != nullptr);
    // No per-call flag is passed, so this returns at once only if the socket itself is
    // non-blocking.
    return static_cast<int>(NkSocketReceive(_socket, buffer, n, false));
}

long NkSocket::receiveSome(BYTE* buffer, std::size_t n, bool dont_wait)
{
    // dont_wait covers this one call and leaves the socket's mode alone.
    return NkSocketReceive(_socket, buffer, n, dont_wait, _non_blocking);
}

void NkSocket::bind(int port)
{
    if (NkSocketBind(_socket, nullptr, port) == -1) {
        NkSetError("Error binding socket: %s", NkSocketErrorText(NkSocketLastError()).text());
    }
}

void NkSocket::bind(const char* host, int port)
{
    assert(host != nullptr);
    const int result = NkSocketBind(_socket, host, port);
    // 0 means the host name did not resolve, explained by the host error; -1 means bind itself
    // failed, explained by the socket error.
    if (result == 0) {
        char reason[256];
        NkHostErrorString(NkHostLastError(), reason, sizeof reason);
        NkSetError(NkStr("Error binding socket to ") + host + ": " + reason);
    } else if (result == -1) {
        NkSetError("Error binding socket: %s", NkSocketErrorText(NkSocketLastError()).text());
    }
}

void NkSocket::listen()
{
    if (!isValid()) {
        NkSetError("Could not listen on invalid socket");
        return;
    }
    if (NkSocketListen(_socket, _backlog) == -1) {
        NkSetError("Error listening on socket: %s", NkSocketErrorText(NkSocketLastError()).text());
    }
}

void NkSocket::accept(NkSocket& into) const
{
    if (into._socket != -1) (void)NkSocketClose(into._socket);
    into._socket = NkSocketAccept(_socket);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode.
    into._non_blocking = false;
    if (into._socket == -1) {
        NkSetError("Error accepting connection on socket: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
    }
}
