/*
 * Moves bytes over one non-blocking TCP socket that is closed, connecting or connected, as _fd and
 * _connecting tell. start() leads to connecting, and finishConnect() is called until it reports
 * connected or failed; only then do read() and send() apply. Those two leave the socket open on an
 * error or the peer's end, so the caller has to call close().
 */
#include "serverlink.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vorxros2 {

bool Link::start(const std::string& host, std::string* why)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), "4161", &hints, &found);
    if (r != 0 || found == nullptr) {
        *why = "cannot look up " + host + ": " + gai_strerror(r);
        return false;
    }
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        *why = std::string("cannot make a socket: ") + std::strerror(errno);
        freeaddrinfo(found);
        return false;
    }
    const int c = connect(_fd, found->ai_addr, found->ai_addrlen);
    // Saved at once, because freeaddrinfo() may change errno before it is tested.
    const int error = errno;
    freeaddrinfo(found);
    if (c != 0 && error != EINPROGRESS) {
        *why =
            std::string("Error connecting to ") + host + " on port 4161: " + std::strerror(error);
        close();
        return false;
    }
    _connecting = true;
    return true;
}

int Link::finishConnect(const std::string& host, std::string* why)
{
    if (_fd < 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) {
        // SO_ERROR is 0 both for a finished connect and for one still under way; only a connected
        // socket has a peer name.
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        if (getpeername(_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            return 0;  // under way
        _connecting = false;
        return 1;
    }
    *why = std::string("Error connecting to ") + host + " on port 4161: " + std::strerror(error);
    close();
    return -1;
}

Link::Result Link::read(void* buffer, std::size_t n, std::size_t* got, std::string* why)
{
    *got = 0;
    for (;;) {
        // n must be above 0, since a zero-length read also returns 0 and would pass for the peer's
        // end.
        const ssize_t r = ::recv(_fd, buffer, n, 0);
        if (r > 0) {
            *got = std::size_t(r);
            return Done;
        }
        if (r == 0) return Ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Done;
        *why = std::string("Error reading from the server: ") + std::strerror(errno);
        return Failed;
    }
}

Link::Result Link::send(const void* bytes, std::size_t n, std::size_t* sent, std::string* why)
{
    *sent = 0;
    // A socket may take only part of the bytes, so this goes on from *sent until all are gone or
    // it would block. *sent holds on failure too. MSG_NOSIGNAL turns a broken connection into an
    // error instead of SIGPIPE.
    while (*sent < n) {
        const ssize_t r =
            ::send(_fd, static_cast<const char*>(bytes) + *sent, n - *sent, MSG_NOSIGNAL);
        if (r > 0) {
            *sent += std::size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Done;
        *why = std::string("Error sending to the server: ") + std::strerror(errno);
        return Failed;
    }
    return Done;
}

void Link::close()
{
    if (_fd >= 0) ::close(_fd);
    // Forgetting the descriptor makes a second close() harmless; its number may by then belong to
    // another file.
    _fd = -1;
    _connecting = false;
}

}  // namespace vorxros2
