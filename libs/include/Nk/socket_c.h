// Descriptor layer beneath NkSocket: thin functions over raw IPv4 TCP socket
// descriptors. They record nothing on the error state; failures show in their
// results and in errno (or h_errno for name resolution).
#pragma once

#include <netinet/in.h>

// A new stream socket with close-on-exec set, or -1.
int NkSocketCreate();
// close(fd)'s result.
int NkSocketClose(int fd);
void NkSocketSetReuseAddr(int fd, int on);
void NkSocketSetNoDelay(int fd, int on);

// Resolves host and fills *out with its first IPv4 address and port.
// Returns 1 on success, 0 on failure with h_errno as the resolver set it.
int NkHostGetAddress(struct sockaddr_in* out, const char* host, int port);
// Copies the resolver's text for the current h_errno into buffer (size bytes,
// cut to fit).
void NkHostErrorString(char* buffer, int size);
// Writes the symbolic name of the current errno to the standard error stream
// (the checked flavour only); errno is left unchanged.
void NkSocketPrintErrno();

// Resolves host and connects fd to it on port. Returns 1 on success (or when
// a non-blocking connect is in progress), 0 on failure with h_errno set when
// the name did not resolve, else errno set by connect.
int NkSocketConnect(int fd, const char* host, int port);

// Waits until one of the n descriptors is readable (data, end of stream or a
// pending error), at most seconds and microseconds, or without a limit when
// seconds is negative. Returns the number of ready descriptors, 0 on time-out,
// -1 when a descriptor is not open (errno EBADF) or the wait failed. When
// flags is not null, flags[i] is set to 1 for a ready sockets[i], else 0.
// Negative descriptors are never ready.
int NkSocketsWaitReadyFlagged(const int* sockets, int* flags, int n, int seconds, int microseconds);
// The number of ready descriptors (1 or 0) without waiting, -1 as above.
int NkSocketReady(int fd);

// Reads exactly n bytes, waiting without a time limit. Returns n, fewer when
// the peer closed first, or -1 on any other error with errno set by recv.
int NkSocketRead(int fd, void* buffer, int n);
int SocketRead(int fd, void* buffer, int n);
// One send without SIGPIPE. Returns the bytes taken, 0 when the send buffer is
// full (EAGAIN), or -1 with errno set.
long NkSocketWrite(int fd, const void* data, unsigned n);
