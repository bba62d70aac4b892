// Listeners on port 4161 for servers that never answer. Both are raw
// sockets: nothing is ever sent on them.
//
//   SilentListener      the kernel completes every connection (up to its
//                       queue), and nobody ever says a word on it
//   SynDroppingListener its accept queue is full, so the kernel drops every
//                       further SYN, as a host that is down does: a connect
//                       to it waits (retransmitting) until it gives up
#pragma once

#include <string>

#include "Nk/socket_c.h"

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
        if (_fd >= 0) NkSocketClose(_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool listening() const { return _fd >= 0; }
    const std::string& address() const { return _address; }
    NkSocketHandle descriptor() const { return _fd; }

    static NkSocketHandle listenOn(const std::string& address, int backlog)
    {
        const NkSocketHandle fd = NkSocketCreate();
        if (fd < 0) return NkInvalidSocket;
        if (NkSocketBind(fd, address.c_str(), 4161) != 1 || NkSocketListen(fd, backlog) != 0) {
            NkSocketClose(fd);
            return NkInvalidSocket;
        }
        return fd;
    }

private:
    std::string _address;
    NkSocketHandle _fd = NkInvalidSocket;
};

class SynDroppingListener
{
public:
    // A listener with a backlog of 0 holds one connection in its queue: one
    // made here and never accepted fills it.
    explicit SynDroppingListener(const std::string& address) : _listener(address, 0)
    {
        if (!_listener.listening()) return;
        _filler = NkSocketCreate();
        if (_filler >= 0 && !NkSocketConnect(_filler, address.c_str(), 4161)) {
            NkSocketClose(_filler);
            _filler = NkInvalidSocket;
        }
    }
    ~SynDroppingListener()
    {
        for (NkSocketHandle fd : {_filler, _accepted})
            if (fd >= 0) NkSocketClose(fd);
    }
    SynDroppingListener(const SynDroppingListener&) = delete;
    SynDroppingListener& operator=(const SynDroppingListener&) = delete;

    bool ready() const { return _filler >= 0; }
    const std::string& address() const { return _listener.address(); }

    // Accepts the connection that fills the queue, so that the next SYN a
    // waiting client retransmits gets through.
    bool freeQueue()
    {
        _accepted = NkSocketAccept(_listener.descriptor());
        return _accepted >= 0;
    }

private:
    SilentListener _listener;
    NkSocketHandle _filler = NkInvalidSocket;
    NkSocketHandle _accepted = NkInvalidSocket;
};

}  // namespace vorxtest
