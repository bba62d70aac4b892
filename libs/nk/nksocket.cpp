#include "Nk/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Nk/except.h"
#include "Nk/socket_c.h"
#include "Nk/sstream.h"

NkSocket::~NkSocket()
{
    // Nothing is recorded here: a destructor has no caller to test it.
    if (_socket != -1) (void)NkSocketClose(_socket);
}

void NkSocket::create()
{
    if (_socket != -1) (void)NkSocketClose(_socket);
    _socket = NkSocketCreate();
    if (_socket == -1) NkSetError("Error creating socket: %s", std::strerror(errno));
    NkSocketSetReuseAddr(_socket, 1);
}

void NkSocket::close()
{
    if (NkSocketClose(_socket) == -1) NkSetError("Error closing socket: %s", std::strerror(errno));
    _socket = -1;
}

void NkSocket::connect(const char* host, int port)
{
    assert(host != nullptr);
    if (NkSocketConnect(_socket, host, port)) return;
    const int error = errno;
    const int host_error = h_errno;

    // The host name is outside text: it goes into the message, never into a
    // format.
    NkOSStream message;
    message << "Error connecting to " << host << " on port " << port;
    if (host_error != 0) {
        char reason[256];
        h_errno = host_error;
        NkHostErrorString(reason, sizeof reason);
        message << ": " << reason;
    } else if (error != 0) {
        message << ": " << std::strerror(error);
    }
    NkSetError(NkStr(message.text()));
}

bool NkSocket::isNonBlocking() const
{
    const int flags = ::fcntl(_socket, F_GETFL);
    if (flags == -1) {
        NkSetError("Error getting socket options: %s", std::strerror(errno));
        return false;
    }
    return (flags & O_NONBLOCK) != 0;
}

void NkSocket::setNonBlocking(bool on)
{
    const int flags = ::fcntl(_socket, F_GETFL);
    if (flags == -1) {
        NkSetError("Error getting socket options: %s", std::strerror(errno));
        return;
    }
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(_socket, F_SETFL, wanted) == -1) {
        NkSetError("Error setting socket options: %s", std::strerror(errno));
    }
}

void NkSocket::setNoDelay(bool on)
{
    assert(isValid());
    NkSocketSetNoDelay(_socket, on ? 1 : 0);
}

int NkSocket::sendWithoutBlocking(const BYTE* data, unsigned n)
{
    assert(isNonBlocking());
    const long sent = NkSocketWrite(_socket, data, n);
    return sent > INT_MAX ? INT_MAX : static_cast<int>(sent);
}

bool NkSocket::ready() const
{
    assert(_socket != -1);
    return NkSocketReady(_socket) != 0;
}

int NkSocket::receive(BYTE* buffer, unsigned n)
{
    assert(buffer != nullptr);
    assert(n <= INT_MAX);
    std::memset(buffer, 0, n);
    const int got = NkSocketRead(_socket, buffer, static_cast<int>(n));
    if (got == -1) NkSetError("Error receiving data on socket: %s", std::strerror(errno));
    return got;
}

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
            struct pollfd entry = {_socket, POLLOUT, 0};
            const int r = ::poll(&entry, 1, -1);
            if (r > 0 && !(entry.revents & POLLNVAL)) continue;
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) errno = EBADF;
        }
        NkSetError("Error sending data on socket: %s", std::strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

int NkSocket::receiveWithoutBlocking(BYTE* buffer, unsigned n)
{
    assert(buffer != nullptr);
    return static_cast<int>(::recv(_socket, buffer, n, 0));
}

void NkSocket::bind(int port)
{
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(_socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == -1) {
        NkSetError("Error binding socket: %s", std::strerror(errno));
    }
}

void NkSocket::bind(const char* host, int port)
{
    assert(host != nullptr);
    struct sockaddr_in address;
    if (!NkHostGetAddress(&address, host, port)) {
        char reason[256];
        NkHostErrorString(reason, sizeof reason);
        NkSetError(NkStr("Error binding socket to ") + host + ": " + reason);
        return;
    }
    if (::bind(_socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == -1) {
        NkSetError("Error binding socket: %s", std::strerror(errno));
    }
}

void NkSocket::listen()
{
    if (!isValid()) {
        NkSetError("Could not listen on invalid socket");
        return;
    }
    if (::listen(_socket, _backlog) == -1) {
        NkSetError("Error listening on socket: %s", std::strerror(errno));
    }
}

void NkSocket::accept(NkSocket& into) const
{
    if (into._socket != -1) (void)NkSocketClose(into._socket);
    into._socket = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (into._socket == -1) {
        NkSetError("Error accepting connection on socket: %s", std::strerror(errno));
    }
}
