// A server's connection as the bridge's client thread owns it: a
// non-blocking TCP socket to port 4161, so that a host that does not answer
// or a server that stalls mid-packet holds back no other server and no stop.
// The protocol itself is the core's (vorxcore.h); this moves the bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vorxros2 {

class Link
{
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { close(); }

    // Starts connecting to host (IPv4; the host name looked up here,
    // blocking). False, with *why, when it cannot even start.
    bool start(const std::string& host, std::string* why);
    // The socket, to poll; -1 when closed.
    int fd() const { return _fd; }
    bool connecting() const { return _fd >= 0 && _connecting; }
    // After POLLOUT on a connecting socket: 1 connected, 0 still under way,
    // -1 failed (closed; *why says why).
    int finishConnect(const std::string& host, std::string* why);

    // What a read or a send did.
    enum Result
    {
        Done,   // all there was (for now)
        Ended,  // the peer closed the stream
        Failed  // a socket error (*why)
    };
    // Reads at most n bytes into buffer, without waiting: *got is 0 when
    // none are there.
    Result read(void* buffer, std::size_t n, std::size_t* got, std::string* why);
    // Sends what the socket takes now of n bytes; *sent says how many.
    Result send(const void* bytes, std::size_t n, std::size_t* sent, std::string* why);
    void close();

private:
    int _fd = -1;
    bool _connecting = false;
};

}  // namespace vorxros2
