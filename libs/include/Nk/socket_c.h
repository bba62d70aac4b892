// The platform layer beneath NkSocket: thin functions over raw IPv4 TCP
// sockets, one implementation per platform (nksocket_posix.cpp,
// nksocket_win.cpp). They record nothing on the error state. A call that
// fails leaves its error for NkSocketLastError() (errno, or the Winsock code)
// and a failed name lookup its own for NkHostLastError(); read them at once,
// before any other call overwrites them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Nk/str.h"

struct sockaddr_in;

// A socket descriptor, or a Winsock SOCKET: pointer-sized, -1 for none.
typedef std::intptr_t NkSocketHandle;
const NkSocketHandle NkInvalidSocket = -1;

// The error of the socket call that just failed in this thread.
int NkSocketLastError();
// The text for a socket error: the words strerror gives on Linux, on every
// platform.
NkStr NkSocketErrorText(int error);
// Whether error means a call was cut short by a signal (retry it), or found
// nothing to do without waiting.
bool NkSocketInterrupted(int error);
bool NkSocketWouldBlock(int error);

// A new stream socket, not inherited by child processes, or NkInvalidSocket.
NkSocketHandle NkSocketCreate();
// 0, or -1 when the handle was not an open socket.
int NkSocketClose(NkSocketHandle fd);
void NkSocketSetReuseAddr(NkSocketHandle fd, int on);
void NkSocketSetNoDelay(NkSocketHandle fd, int on);
// Asks for a send buffer of bytes (the system may round it).
void NkSocketSetSendBufferSize(NkSocketHandle fd, int bytes);
// Makes the close of fd reset the connection (linger 0) instead of ending it.
void NkSocketSetResetOnClose(NkSocketHandle fd);
// The bytes received and not yet read, -1 on failure.
int NkSocketPendingBytes(NkSocketHandle fd);

// Resolves host and fills *out with its first IPv4 address and port.
// Returns 1 on success, 0 on failure with the lookup's error left for
// NkHostLastError().
int NkHostGetAddress(struct sockaddr_in* out, const char* host, int port);
// The error of the last failed name lookup in this thread; 0 after a connect
// whose name resolved.
int NkHostLastError();
// Copies the resolver's text for a name-lookup error into buffer (size
// bytes, cut to fit).
void NkHostErrorString(int error, char* buffer, int size);
// Writes the symbolic name of the socket error left by the last failing call
// to the standard error stream (the checked flavour only) and leaves it as it
// was.
void NkSocketPrintErrno();

// Resolves host and connects fd to it on port. Returns 1 on success (or when
// a non-blocking connect is in progress), 0 on failure with
// NkHostLastError() set when the name did not resolve, else 0 there and the
// connect's error left.
int NkSocketConnect(NkSocketHandle fd, const char* host, int port);
// Binds fd to port on the address host resolves to, or on every local
// address when host is null. Returns 1, 0 when the name did not resolve
// (NkHostLastError), or -1 when the bind failed.
int NkSocketBind(NkSocketHandle fd, const char* host, int port);
// 0, or -1 on failure.
int NkSocketListen(NkSocketHandle fd, int backlog);
// The next pending connection, not inherited by child processes, or
// NkInvalidSocket.
NkSocketHandle NkSocketAccept(NkSocketHandle fd);

// Whether fd is in non-blocking mode: 1 or 0, -1 on failure. Only a platform
// that can read the mode back answers; the others return `known`.
int NkSocketGetNonBlocking(NkSocketHandle fd, bool known);
// Sets or clears non-blocking mode only, keeping every other status flag.
// Returns 0, -1 when the flags could not be read, -2 when they could not be
// set.
int NkSocketSetNonBlocking(NkSocketHandle fd, bool on);
// Puts a non-blocking fd into blocking mode for a wait that sleeps in the
// receive itself; *saved gets what NkSocketEndBlockingWait restores. 0 or -1.
int NkSocketBeginBlockingWait(NkSocketHandle fd, int* saved);
int NkSocketEndBlockingWait(NkSocketHandle fd, int saved);

// Waits until one of the n sockets is readable (data, end of stream or a
// pending error), at most seconds and microseconds, or without a limit when
// seconds is negative. Returns the number of ready sockets, 0 on time-out,
// -1 when a socket is not open or the wait failed (its error left). When
// flags is not null, flags[i] is set to 1 for a ready sockets[i], else 0.
// Negative handles are never ready.
int NkSocketsWaitReadyFlagged(const NkSocketHandle* sockets, int* flags, int n, int seconds,
                              int microseconds);
// The number of ready sockets (1 or 0) without waiting, -1 as above.
int NkSocketReady(NkSocketHandle fd);
// Waits without a limit for room to send. Returns 1 when the send may be
// tried again (room, or a wait cut short by a signal), -1 on failure.
int NkSocketWaitWritable(NkSocketHandle fd);

// One recv: the bytes read, 0 at end of stream, -1 with the error left (one
// that NkSocketWouldBlock accepts when nothing is there). With dont_wait it
// never sleeps, whatever the socket's mode; non_blocking tells a platform
// that cannot ask the system so (Windows) that the socket is in
// non-blocking mode, which spares it a look before the recv.
long NkSocketReceive(NkSocketHandle fd, void* buffer, std::size_t n, bool dont_wait,
                     bool non_blocking = false);
// Reads exactly n bytes, waiting without a time limit. Returns n, fewer when
// the peer closed first, or -1 on any other error with the recv's error left.
int NkSocketRead(NkSocketHandle fd, void* buffer, int n);
int SocketRead(NkSocketHandle fd, void* buffer, int n);
// One send that never raises SIGPIPE. Returns the bytes taken, 0 when the
// send buffer is full, or -1 with the error left.
long NkSocketWrite(NkSocketHandle fd, const void* data, unsigned n);

// What the tools need beside a client's connection: a server's wait over
// many sockets, and the requests to stop. The SDK libraries never call
// these.

// Looks at up to n received bytes without consuming them or waiting: the
// bytes there, 0 at end of stream, or -1 with the error left (one that
// NkSocketWouldBlock accepts when nothing is there).
long NkSocketPeek(NkSocketHandle fd, void* buffer, std::size_t n);
// Asks for a receive buffer of bytes (the system may round it).
void NkSocketSetReceiveBufferSize(NkSocketHandle fd, int bytes);
// The peer's IPv4 address and port, "a.b.c.d:port", or "?".
NkStr NkSocketPeerName(NkSocketHandle fd);

// What NkSocketsPoll watches on a socket and finds.
enum NkPollEvents
{
    NkPollIn = 1,      // bytes (or the end of the stream) to read
    NkPollOut = 2,     // room to send
    NkPollHangUp = 4,  // the peer has closed or reset the connection, or it failed
};
struct NkPollEntry
{
    NkSocketHandle fd;  // negative: never ready
    int want;           // NkPollEvents; NkPollHangUp is reported whether asked or not
    int got;            // set by the wait
};
// Waits until one of the n sockets is ready as asked, seconds have passed,
// or a stop request has come (NkStopRequested). Returns the number of ready
// sockets, 0 on time-out or stop, or -1 when the wait failed (its error left).
int NkSocketsPoll(NkPollEntry* entries, int n, double seconds);

// The requests to stop: SIGINT and SIGTERM on POSIX; on Windows, through the
// console's control handler, Ctrl-C as SIGINT, and Ctrl-Break or closing the
// console window as SIGTERM.
enum NkStopRequest
{
    NkStopNone = 0,
    NkStopInterrupt = 1,  // SIGINT, Ctrl-C
    NkStopTerminate = 2,  // SIGTERM, Ctrl-Break, the console closing
};
// How a program takes them.
enum NkStopMode
{
    // A server's loop: they end a wait in NkSocketsPoll at once (POSIX: they
    // stay blocked outside it; Windows: the wait looks for them every 20 ms).
    NkStopEndsWaits,
    // A client's loop: a blocking call in progress goes on (POSIX: the
    // handlers restart it); the program looks for them between calls.
    NkStopBetweenCalls,
};
// Catches the stop requests from now on, and ignores SIGPIPE and SIGXFSZ (a
// send to a closed peer or a write past a file size limit fails instead).
// When the console closes, Windows ends the process once the handler
// returns: then it does not, and the program has the few seconds Windows
// gives it to finish its work.
void NkStopRequestsCatch(NkStopMode mode);
// NkStopNone, or the first request that came.
int NkStopRequested();
// "SIGINT" or "SIGTERM", the request's name on Linux.
const char* NkStopRequestName(int request);

// Runs call(context), which blocks (a connect, say), given at most seconds,
// and cuts it short when they pass or a stop request comes. POSIX: a
// timer's signal or the request interrupts the call, which then fails, and
// call's result is returned. Windows, where nothing interrupts a blocking
// call from outside: another thread calls cut_short(context, timed_out),
// which says why the program stops and returns its exit code, and the
// process ends with it. *timed_out tells whether the seconds ran out.
bool NkCallCutShort(double seconds, bool (*call)(void*), int (*cut_short)(void*, bool),
                    void* context, bool* timed_out);
// True inside NkCallCutShort's call once it has been cut short: its errors
// are then the program's own doing.
bool NkCallWasCutShort();

// Makes standard output and error pass their bytes on as they are, the same
// on every platform (Windows would write each "\n" as "\r\n").
void NkStandardStreamsAsIs();

// Files written to last: a program's output that must survive a crash or a
// power cut whole or not at all.

// A new file at path, opened with mode ("w+b", "wb"), not inherited by child
// processes; null with errno set (EEXIST when something of that name,
// a link too, is there already).
std::FILE* NkFileCreateNew(const char* path, const char* mode);
// Writes what f holds to the disk. 0, or -1 with errno set.
int NkFileSync(std::FILE* f);
// Gives the file from the name to in one step, replacing a file of that
// name, and makes the new name survive a power cut. 0, or -1 with errno set:
// *renamed tells whether the rename itself succeeded (then only the sync of
// the folder failed).
int NkFileReplace(const char* from, const char* to, bool* renamed);
