// NkSocket: one IPv4 TCP socket, owned. Failures are recorded on the
// process-wide error state (Nk/except.h) and the operation returns normally;
// callers test NkErrorOccurred() afterwards.
#pragma once

#include <cstddef>

#include "Nk/socket_c.h"

typedef unsigned char BYTE;

class NkSocket
{
public:
    NkSocket() = default;
    // Closes a held descriptor without recording anything.
    ~NkSocket();
    NkSocket(const NkSocket&) = delete;
    NkSocket& operator=(const NkSocket&) = delete;

    // Makes a new descriptor (closing one already held) with SO_REUSEADDR.
    void create();
    // Closes the descriptor; the object holds none afterwards, even when the
    // close failed (which includes holding none to begin with: EBADF).
    void close();
    bool isValid() const { return _socket != -1; }
    // The descriptor (a SOCKET on Windows), -1 when none is held.
    NkSocketHandle descriptor() const { return _socket; }

    // Connects (blocking) to host on port. On failure records "Error
    // connecting to <host> on port <port>: <reason>".
    void connect(const char* host, int port);
    // Whether O_NONBLOCK is set; false (with an error recorded) when the flags
    // cannot be read. Where the mode cannot be read back (Windows), the mode
    // this object last set.
    bool isNonBlocking() const;
    // Sets or clears O_NONBLOCK only, keeping every other status flag.
    void setNonBlocking(bool on);
    // For a wait that sleeps in the receive itself: puts a non-blocking
    // socket into blocking mode. False, with nothing recorded, when it cannot.
    bool beginBlockingWait();
    // Back to the mode before beginBlockingWait; false with an error recorded.
    bool endBlockingWait();
    // Requires isValid().
    void setNoDelay(bool on);

    // Requires isNonBlocking(). Returns the bytes the system took (0 when its
    // send buffer is full), or -1 with the error left for
    // NkSocketLastError(); records nothing.
    int sendWithoutBlocking(const BYTE* data, unsigned n);
    // Requires a descriptor. True when a read would not wait: data, end of
    // stream or a pending error.
    bool ready() const;
    // Requires buffer. Zeroes the n bytes of buffer, then reads exactly n bytes
    // waiting as long as it takes. Returns n, fewer when the peer closed
    // first, or -1 with an error recorded.
    int receive(BYTE* buffer, unsigned n);

    // The accepting side and blocking sends; the client does not use them.

    // Sends all n bytes, waiting for room on a non-blocking socket. Returns n,
    // or -1 with an error recorded.
    int send(const BYTE* data, unsigned n);
    // One recv: the bytes read, 0 at end of stream, -1 with the error left
    // for NkSocketLastError() (NkSocketWouldBlock when nothing is there).
    // Records nothing. Requires buffer.
    int receiveWithoutBlocking(BYTE* buffer, unsigned n);
    // One recv as above that, with dont_wait, never sleeps whatever the mode.
    long receiveSome(BYTE* buffer, std::size_t n, bool dont_wait);
    // Binds to port on every local address.
    void bind(int port);
    // Binds to port on the address that host resolves to.
    void bind(const char* host, int port);
    void listen();
    // Accepts the next pending connection into `into` (closing a descriptor
    // it held before); `into` holds none when the accept failed.
    void accept(NkSocket& into) const;

private:
    NkSocketHandle _socket = -1;
    int _backlog = 5;
    // The mode as last set here, for a platform that cannot read it back.
    bool _non_blocking = false;
    // What beginBlockingWait saved for endBlockingWait.
    int _mode_before_wait = 0;
};
