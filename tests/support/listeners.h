// Listeners on port 4161 for servers that never answer. Both are raw
// sockets: nothing is ever sent on them.
//
//   SilentListener      the kernel completes every connection (up to its
//                       queue), and nobody ever says a word on it
//   SynDroppingListener its accept queue is full, so the kernel drops every
//                       further SYN, as a host that is down does: a connect
//                       to it waits (retransmitting) until it gives up
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vorxtest {

class SilentListener
{
public:
    // Listens on address, port 4161, with room for backlog connections.
    explicit SilentListener(const std::string& address, int backlog = 8) : _address(address)
    {
        _fd = listenOn(address, backlog);
    }
    ~SilentListener()
    {
        if (_fd >= 0) ::close(_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool listening() const { return _fd >= 0; }
    const std::string& address() const { return _address; }
    int descriptor() const { return _fd; }

    static int listenOn(const std::string& address, int backlog)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        struct sockaddr_in at = socketAddress(address);
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd, backlog) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static struct sockaddr_in socketAddress(const std::string& address)
    {
        struct sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(4161);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        return at;
    }

private:
    std::string _address;
    int _fd = -1;
};

class SynDroppingListener
{
public:
    // A listener with a backlog of 0 holds one connection in its queue: one
    // made here and never accepted fills it.
    explicit SynDroppingListener(const std::string& address) : _listener(address, 0)
    {
        if (!_listener.listening()) return;
        _filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at = SilentListener::socketAddress(address);
        if (_filler >= 0 &&
            ::connect(_filler, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
            ::close(_filler);
            _filler = -1;
        }
    }
    ~SynDroppingListener()
    {
        for (int fd : {_filler, _accepted})
            if (fd >= 0) ::close(fd);
    }
    SynDroppingListener(const SynDroppingListener&) = delete;
    SynDroppingListener& operator=(const SynDroppingListener&) = delete;

    bool ready() const { return _filler >= 0; }
    const std::string& address() const { return _listener.address(); }

    // Accepts the connection that fills the queue, so that the next SYN a
    // waiting client retransmits gets through.
    bool freeQueue()
    {
        _accepted = ::accept4(_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        return _accepted >= 0;
    }

private:
    SilentListener _listener;
    int _filler = -1;
    int _accepted = -1;
};

}  // namespace vorxtest
