// NkSocket: one IPv4 TCP socket descriptor, owned. Failures are recorded on
// the process-wide error state (Nk/except.h) and the operation returns
// normally; callers test NkErrorOccurred() afterwards.
#pragma once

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
    // The descriptor, -1 when none is held.
    int descriptor() const { return _socket; }

    // Connects (blocking) to host on port. On failure records "Error
    // connecting to <host> on port <port>: <reason>".
    void connect(const char* host, int port);
    // Whether O_NONBLOCK is set; false (with an error recorded) when the flags
    // cannot be read.
    bool isNonBlocking() const;
    // Sets or clears O_NONBLOCK only, keeping every other status flag.
    void setNonBlocking(bool on);
    // Requires isValid().
    void setNoDelay(bool on);

    // Requires isNonBlocking(). Returns the bytes the system took (0 when its
    // send buffer is full), or -1 with errno set; records nothing.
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
    // One recv: the bytes read, 0 at end of stream, -1 with errno set
    // (EAGAIN when nothing is there). Records nothing. Requires buffer.
    int receiveWithoutBlocking(BYTE* buffer, unsigned n);
    // Binds to port on every local address.
    void bind(int port);
    // Binds to port on the address that host resolves to.
    void bind(const char* host, int port);
    void listen();
    // Accepts the next pending connection into `into` (closing a descriptor
    // it held before); `into` holds none when the accept failed.
    void accept(NkSocket& into) const;

private:
    int _socket = -1;
    int _backlog = 5;
};
