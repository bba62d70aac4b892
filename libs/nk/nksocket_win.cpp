// The Windows socket layer (Winsock 2). Errors keep the words the Linux
// build reports, through one table; the code of a failing call is read at
// once and put back before returning, since any later call may overwrite it.
#include "Nk/socket_c.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Nk/diagnostic.h"

namespace {

SOCKET socketOf(NkSocketHandle fd)
{
    return static_cast<SOCKET>(static_cast<std::uintptr_t>(fd));
}

// Winsock is started once, before the first socket or name lookup, and left
// running until the process ends.
bool started()
{
    static const bool ok = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

struct ErrorWords
{
    int code;
    const char* text;  // what strerror (or hstrerror) says on Linux
    const char* name;  // the errno name the checked diagnostics print, if any
};

const ErrorWords error_words[] = {
    {WSAEINTR, "Interrupted system call", "EINTR"},
    {WSAEBADF, "Bad file descriptor", "EBADF"},
    // Winsock's answer for a handle that is not, or no longer, a socket:
    // what POSIX calls a bad descriptor.
    {WSAENOTSOCK, "Bad file descriptor", "EBADF"},
    {WSAEACCES, "Permission denied", "EACCES"},
    {WSAEFAULT, "Bad address", "EFAULT"},
    {WSAEINVAL, "Invalid argument", nullptr},
    {WSAEMFILE, "Too many open files", nullptr},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable", "EAGAIN"},
    {WSAEINPROGRESS, "Operation now in progress", "EINPROGRESS"},
    {WSAEALREADY, "Operation already in progress", "EALREADY"},
    {WSAEDESTADDRREQ, "Destination address required", nullptr},
    {WSAEMSGSIZE, "Message too long", nullptr},
    {WSAEPROTOTYPE, "Protocol wrong type for socket", nullptr},
    {WSAENOPROTOOPT, "Protocol not available", nullptr},
    {WSAEPROTONOSUPPORT, "Protocol not supported", nullptr},
    {WSAESOCKTNOSUPPORT, "Socket type not supported", nullptr},
    {WSAEOPNOTSUPP, "Operation not supported", nullptr},
    {WSAEPFNOSUPPORT, "Protocol family not supported", nullptr},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol", "EAFNOSUPPORT"},
    {WSAEADDRINUSE, "Address already in use", "EADDRINUSE"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address", nullptr},
    {WSAENETDOWN, "Network is down", nullptr},
    {WSAENETUNREACH, "Network is unreachable", "ENETUNREACH"},
    {WSAENETRESET, "Network dropped connection on reset", nullptr},
    {WSAECONNABORTED, "Software caused connection abort", nullptr},
    {WSAECONNRESET, "Connection reset by peer", nullptr},
    {WSAENOBUFS, "No buffer space available", nullptr},
    {WSAEISCONN, "Transport endpoint is already connected", "EISCONN"},
    {WSAENOTCONN, "Transport endpoint is not connected", nullptr},
    // A send after the connection was shut down: EPIPE on Linux.
    {WSAESHUTDOWN, "Broken pipe", nullptr},
    {WSAETOOMANYREFS, "Too many references: cannot splice", nullptr},
    {WSAETIMEDOUT, "Connection timed out", "ETIMEDOUT"},
    {WSAECONNREFUSED, "Connection refused", "ECONNREFUSED"},
    {WSAELOOP, "Too many levels of symbolic links", nullptr},
    {WSAENAMETOOLONG, "File name too long", nullptr},
    {WSAEHOSTDOWN, "Host is down", nullptr},
    {WSAEHOSTUNREACH, "No route to host", "EHOSTUNREACH: No route to host."},
    {WSAHOST_NOT_FOUND, "Unknown host", nullptr},
    {WSATRY_AGAIN, "Host name lookup failure", nullptr},
    {WSANO_RECOVERY, "Unknown server error", nullptr},
    {WSANO_DATA, "No address associated with name", nullptr},
};

const ErrorWords* wordsFor(int code)
{
    for (const ErrorWords& entry : error_words) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// Any other code: the system's own text and the number, in UTF-8 (the
// system's text is read as UTF-16: the ANSI code page would garble any
// language but English).
NkStr systemText(int code)
{
    wchar_t wide[256] = L"";
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), 0, wide, 256, nullptr);
    while (n > 0 && (wide[n - 1] == L'\n' || wide[n - 1] == L'\r' || wide[n - 1] == L' ' ||
                     wide[n - 1] == L'.')) {
        --n;
    }
    char text[768] = "";
    int length = n == 0 ? 0
                        : ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text,
                                                sizeof text, nullptr, nullptr);
    if (length <= 0) {
        std::snprintf(text, sizeof text, "Unknown error");
        length = static_cast<int>(std::strlen(text));
    }
    char result[800];
    std::snprintf(result, sizeof result, "%.*s (WSA %d)", length, text, code);
    return result;
}

// The last lookup's error, kept apart from the socket error that the next
// call overwrites.
thread_local int host_error = 0;

void printError(int code)
{
    const ErrorWords* words = wordsFor(code);
    if (words != nullptr && words->name != nullptr) {
        NkCheckedDiagnostic("%s\n", words->name);
    } else {
        NkCheckedDiagnostic("unexpected error: %d\n", code);
    }
}

}  // namespace

int NkSocketLastError()
{
    return ::WSAGetLastError();
}

NkStr NkSocketErrorText(int error)
{
    const ErrorWords* words = wordsFor(error);
    return words != nullptr ? NkStr(words->text) : systemText(error);
}

bool NkSocketInterrupted(int error)
{
    return error == WSAEINTR;
}

bool NkSocketWouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

NkSocketHandle NkSocketCreate()
{
    if (!started()) {
        ::WSASetLastError(WSANOTINITIALISED);
        return NkInvalidSocket;
    }
    // Not inherited by child processes, in the step that makes it: a
    // handle flag set afterwards leaves a moment for a process started
    // meanwhile to inherit it, and can fail under a layered provider.
    // Overlapped, as socket() makes them.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? NkInvalidSocket : static_cast<NkSocketHandle>(s);
}

int NkSocketClose(NkSocketHandle fd)
{
    // Started first, so that closing what is not a socket says so even as
    // the process's first Winsock call (rather than "not initialised").
    if (!started()) {
        ::WSASetLastError(WSANOTINITIALISED);
        return -1;
    }
    return ::closesocket(socketOf(fd)) == 0 ? 0 : -1;
}

void NkSocketSetReuseAddr(NkSocketHandle, int)
{
    // On Windows SO_REUSEADDR lets a second socket take a port that is in
    // use; a listener may rebind a port in TIME_WAIT without it.
}

void NkSocketSetNoDelay(NkSocketHandle fd, int on)
{
    const BOOL value = on ? TRUE : FALSE;
    (void)::setsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY,
                       reinterpret_cast<const char*>(&value), sizeof value);
}

void NkSocketSetSendBufferSize(NkSocketHandle fd, int bytes)
{
    (void)::setsockopt(socketOf(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                       sizeof bytes);
}

void NkSocketSetResetOnClose(NkSocketHandle fd)
{
    const struct linger abortive = {1, 0};
    (void)::setsockopt(socketOf(fd), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

int NkSocketPendingBytes(NkSocketHandle fd)
{
    u_long n = 0;
    if (::ioctlsocket(socketOf(fd), FIONREAD, &n) == SOCKET_ERROR) return -1;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int NkHostLastError()
{
    return host_error;
}

void NkHostErrorString(int error, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return;
    const ErrorWords* words = wordsFor(error);
    const NkStr text = words != nullptr ? NkStr(words->text) : systemText(error);
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.text());
}

int NkHostGetAddress(struct sockaddr_in* out, const char* host, int port)
{
    assert(out != nullptr && host != nullptr);
    if (!started()) {
        host_error = WSANOTINITIALISED;
        return 0;
    }
    const struct hostent* entry = ::gethostbyname(host);
    int error = entry == nullptr ? ::WSAGetLastError() : 0;
    // Only an IPv4 address fits the address field; anything else would
    // overrun it.
    if (entry != nullptr && (entry->h_addrtype != AF_INET ||
                             entry->h_length != static_cast<int>(sizeof out->sin_addr) ||
                             entry->h_addr_list[0] == nullptr)) {
        entry = nullptr;
        error = WSANO_DATA;
    }
    if (entry == nullptr) {
        if (error == 0) error = WSAHOST_NOT_FOUND;
        host_error = error;
        char reason[256];
        NkHostErrorString(error, reason, sizeof reason);
        NkCheckedDiagnostic("gethostbyname: hostname=%s, errno=%d (%s)\n", host, error, reason);
        ::WSASetLastError(error);
        return 0;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<u_short>(port));
    std::memcpy(&out->sin_addr, entry->h_addr_list[0], sizeof out->sin_addr);
    return 1;
}

void NkSocketPrintErrno()
{
    const int code = ::WSAGetLastError();
    printError(code);
    ::WSASetLastError(code);
}

int NkSocketConnect(NkSocketHandle fd, const char* host, int port)
{
    struct sockaddr_in address;
    if (!NkHostGetAddress(&address, host, port)) {
        const int error = ::WSAGetLastError();
        NkCheckedDiagnostic("couldn't get server \"%s\" by name\n", host);
        ::WSASetLastError(error);
        return 0;
    }
    host_error = 0;
    if (::connect(socketOf(fd), reinterpret_cast<const struct sockaddr*>(&address),
                  sizeof address) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        // Only WSAEWOULDBLOCK means a non-blocking connect under way;
        // WSAEINPROGRESS is a blocking Winsock 1.1 call in progress.
        if (!NkSocketWouldBlock(error)) {
            NkCheckedDiagnostic("failed to connect to host: \"%s\".\n", host);
            printError(error);
            ::WSASetLastError(error);
            return 0;
        }
    }
    return 1;
}

int NkSocketBind(NkSocketHandle fd, const char* host, int port)
{
    struct sockaddr_in address;
    if (host == nullptr) {
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<u_short>(port));
    } else if (!NkHostGetAddress(&address, host, port)) {
        return 0;
    }
    if (::bind(socketOf(fd), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        return -1;
    }
    return 1;
}

int NkSocketListen(NkSocketHandle fd, int backlog)
{
    return ::listen(socketOf(fd), backlog) == SOCKET_ERROR ? -1 : 0;
}

NkSocketHandle NkSocketAccept(NkSocketHandle fd)
{
    // accept has no form that makes the handle non-inheritable at once; the
    // flag follows (only the accepting side, a server, accepts).
    const SOCKET s = ::accept(socketOf(fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return NkInvalidSocket;
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket inherits the listener's non-blocking mode; start
    // from blocking, as on POSIX, where the mode is not inherited.
    u_long off = 0;
    (void)::ioctlsocket(s, FIONBIO, &off);
    return static_cast<NkSocketHandle>(s);
}

int NkSocketGetNonBlocking(NkSocketHandle fd, bool known)
{
    // Windows cannot read the mode back: ask something harmless to learn
    // whether the handle is a socket at all, and answer what was set.
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(socketOf(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) ==
        SOCKET_ERROR) {
        return -1;
    }
    return known ? 1 : 0;
}

int NkSocketSetNonBlocking(NkSocketHandle fd, bool on)
{
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(socketOf(fd), FIONBIO, &mode) == SOCKET_ERROR) {
        // POSIX fails reading the flags of a bad descriptor; say the same.
        return ::WSAGetLastError() == WSAENOTSOCK ? -1 : -2;
    }
    return 0;
}

int NkSocketBeginBlockingWait(NkSocketHandle fd, int* saved)
{
    u_long mode = 0;
    if (::ioctlsocket(socketOf(fd), FIONBIO, &mode) == SOCKET_ERROR) return -1;
    *saved = 1;
    return 0;
}

int NkSocketEndBlockingWait(NkSocketHandle fd, int saved)
{
    u_long mode = saved != 0 ? 1 : 0;
    return ::ioctlsocket(socketOf(fd), FIONBIO, &mode) == SOCKET_ERROR ? -1 : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// The whole milliseconds WSAPoll must wait to reach deadline (rounded up, so
// a wait never ends early), 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const long long ms =
        (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits without a time limit until s has one of events, an error or a
// hang-up pending. False with the error left when the wait fails.
bool waitFor(SOCKET s, short events)
{
    WSAPOLLFD entry = {s, events, 0};
    for (;;) {
        const int r = ::WSAPoll(&entry, 1, -1);
        if (r > 0) break;
        if (r == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) return false;
    }
    if (entry.revents & POLLNVAL) {
        ::WSASetLastError(WSAENOTSOCK);
        return false;
    }
    return true;
}

}  // namespace

int NkSocketsWaitReadyFlagged(const NkSocketHandle* sockets, int* flags, int n, int seconds,
                              int microseconds)
{
    assert(n >= 0 && (n == 0 || sockets != nullptr));
    if (n < 0) n = 0;
    // WSAPoll refuses invalid handles that poll() would skip: only the valid
    // ones are passed, and index maps each entry back.
    WSAPOLLFD local[8];
    int local_index[8];
    std::vector<WSAPOLLFD> allocated;
    std::vector<int> allocated_index;
    WSAPOLLFD* entries = local;
    int* index = local_index;
    if (n > 8) {
        allocated.resize(static_cast<std::size_t>(n));
        allocated_index.resize(static_cast<std::size_t>(n));
        entries = allocated.data();
        index = allocated_index.data();
    }
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (flags != nullptr) flags[i] = 0;
        if (sockets[i] < 0) continue;
        entries[m].fd = socketOf(sockets[i]);
        entries[m].events = POLLRDNORM;
        entries[m].revents = 0;
        index[m] = i;
        ++m;
    }

    const bool forever = seconds < 0;
    if (microseconds < 0) microseconds = 0;
    const bool at_once = !forever && seconds == 0 && microseconds == 0;
    Clock::time_point deadline;
    if (!forever && !at_once) {
        deadline =
            Clock::now() + std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    }

    int count;
    for (;;) {
        const int timeout = forever ? -1 : at_once ? 0 : millisecondsUntil(deadline);
        if (m == 0) {
            // Nothing to wait on: only the time passes.
            ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
            count = 0;
        } else {
            count = ::WSAPoll(entries, static_cast<ULONG>(m), timeout);
        }
        if (count == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) continue;
            if (error != WSAENOTSOCK) {
                NkDiagnostic("poll: %s\n", NkSocketErrorText(error).text());
            }
            ::WSASetLastError(error);
            return -1;
        }
        if (count == 0 && !forever && !at_once && millisecondsUntil(deadline) > 0) continue;
        break;
    }

    for (int k = 0; k < m; ++k) {
        if (entries[k].revents & POLLNVAL) {
            ::WSASetLastError(WSAENOTSOCK);
            return -1;
        }
    }
    count = 0;
    for (int k = 0; k < m; ++k) {
        const bool ready = (entries[k].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        if (ready) ++count;
        if (flags != nullptr) flags[index[k]] = ready ? 1 : 0;
    }
    return count;
}

int NkSocketReady(NkSocketHandle fd)
{
    return NkSocketsWaitReadyFlagged(&fd, nullptr, 1, 0, 0);
}

int NkSocketWaitWritable(NkSocketHandle fd)
{
    WSAPOLLFD entry = {socketOf(fd), POLLWRNORM, 0};
    const int r = ::WSAPoll(&entry, 1, -1);
    if (r > 0 && !(entry.revents & POLLNVAL)) return 1;
    if (r == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) return 1;
    if (r > 0) ::WSASetLastError(WSAENOTSOCK);
    return -1;
}

long NkSocketReceive(NkSocketHandle fd, void* buffer, std::size_t n, bool dont_wait,
                     bool non_blocking)
{
    const int size = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (dont_wait && !non_blocking) {
        // No MSG_DONTWAIT here: a socket in blocking mode is asked first
        // whether a recv would return at once. (Only then: under Wine the
        // look takes a pending reset, and the recv sees an orderly end.)
        const int ready = NkSocketReady(fd);
        if (ready < 0) return -1;
        if (ready == 0) {
            ::WSASetLastError(WSAEWOULDBLOCK);
            return -1;
        }
    }
    const int got = ::recv(socketOf(fd), static_cast<char*>(buffer), size, 0);
    return got == SOCKET_ERROR ? -1 : got;
}

int SocketRead(NkSocketHandle fd, void* buffer, int n)
{
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        const int k = ::recv(socketOf(fd), bytes + got, n - got, 0);
        if (k == 0) return got;  // the peer closed
        if (k > 0) {
            got += k;
            continue;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (!waitFor(socketOf(fd), POLLRDNORM)) return -1;
    }
    return got;
}

int NkSocketRead(NkSocketHandle fd, void* buffer, int n)
{
    return SocketRead(fd, buffer, n);
}

long NkSocketWrite(NkSocketHandle fd, const void* data, unsigned n)
{
    // Windows raises no signal on a send to a closed peer.
    const int size = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    const int sent = ::send(socketOf(fd), static_cast<const char*>(data), size, 0);
    if (sent == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return sent;
}

long NkSocketPeek(NkSocketHandle fd, void* buffer, std::size_t n)
{
    // No MSG_DONTWAIT: the look first, as in NkSocketReceive.
    const int ready = NkSocketReady(fd);
    if (ready < 0) return -1;
    if (ready == 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    const int size = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    const int got = ::recv(socketOf(fd), static_cast<char*>(buffer), size, MSG_PEEK);
    return got == SOCKET_ERROR ? -1 : got;
}

void NkSocketSetReceiveBufferSize(NkSocketHandle fd, int bytes)
{
    ::setsockopt(socketOf(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
}

NkStr NkSocketPeerName(NkSocketHandle fd)
{
    struct sockaddr_in address;
    int length = sizeof address;
    if (::getpeername(socketOf(fd), reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return NkStr("?");
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                  unsigned(ntohs(address.sin_port)));
    return NkStr(text);
}

namespace {

// Set by the console's control handler, which runs on a thread of its own.
std::atomic<int> g_stop_request{NkStopNone};

BOOL WINAPI onConsoleControl(DWORD event)
{
    int expected = NkStopNone;
    g_stop_request.compare_exchange_strong(
        expected, event == CTRL_C_EVENT ? NkStopInterrupt : NkStopTerminate);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console is closing (or the session ending): the process ends as
    // soon as this returns, so it does not, and the program finishes its
    // work in the few seconds Windows gives it; its exit ends this thread.
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void NkStopRequestsCatch(NkStopMode)
{
    // Windows raises no signal for a closed peer or a file size limit.
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int NkStopRequested()
{
    return g_stop_request.load();
}

const char* NkStopRequestName(int request)
{
    return request == NkStopInterrupt ? "SIGINT" : "SIGTERM";
}

int NkSocketsPoll(NkPollEntry* entries, int n, double seconds)
{
    // WSAPoll refuses invalid handles that poll() skips, and takes no
    // request for hang-ups (it reports them whatever is asked).
    std::vector<WSAPOLLFD> fds;
    std::vector<int> index;
    for (int i = 0; i < n; ++i) {
        entries[i].got = 0;
        if (entries[i].fd < 0) continue;
        short events = 0;
        if (entries[i].want & NkPollIn) events |= POLLRDNORM;
        if (entries[i].want & NkPollOut) events |= POLLWRNORM;
        // Only a hang-up wanted: out-of-band data, which never comes here,
        // since WSAPoll may refuse an entry that asks for nothing.
        if (events == 0) events = POLLRDBAND;
        fds.push_back(WSAPOLLFD{socketOf(entries[i].fd), events, 0});
        index.push_back(i);
    }
    // Nothing wakes a wait when the handler runs: it waits in slices and
    // looks for a request in between.
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::microseconds(static_cast<long long>((seconds > 0.0 ? seconds : 0.0) * 1e6));
    int count = 0;
    do {
        if (g_stop_request.load() != NkStopNone) return 0;
        const int slice = std::min(millisecondsUntil(deadline), 20);
        if (fds.empty()) {
            ::Sleep(static_cast<DWORD>(slice));
            continue;
        }
        count = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), slice);
        if (count == SOCKET_ERROR) {
            if (::WSAGetLastError() != WSAEINTR) return -1;
            count = 0;
        }
    } while (count == 0 && millisecondsUntil(deadline) > 0);
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const short r = fds[k].revents;
        int& got = entries[index[k]].got;
        if (r & POLLRDNORM) got |= NkPollIn;
        if (r & POLLWRNORM) got |= NkPollOut;
        if (r & (POLLHUP | POLLERR | POLLNVAL)) got |= NkPollHangUp;
    }
    return count;
}

namespace {

std::atomic<bool> g_cut_short{false};

struct CutShortWatch
{
    HANDLE done;  // set once the call has returned
    Clock::time_point deadline;
    int (*cut_short)(void*, bool);
    void* context;
};

DWORD WINAPI watchCall(void* parameter)
{
    const CutShortWatch& watch = *static_cast<const CutShortWatch*>(parameter);
    for (;;) {
        const int left = millisecondsUntil(watch.deadline);
        if (::WaitForSingleObject(watch.done, static_cast<DWORD>(std::min(left, 20))) ==
            WAIT_OBJECT_0)
            return 0;
        const bool timed_out = millisecondsUntil(watch.deadline) == 0;
        if (timed_out || g_stop_request.load() != NkStopNone) {
            // A call that has returned meanwhile stands.
            if (::WaitForSingleObject(watch.done, 0) == WAIT_OBJECT_0) return 0;
            g_cut_short = true;
            const int code = watch.cut_short(watch.context, timed_out && g_stop_request == 0);
            std::fflush(nullptr);
            ::ExitProcess(static_cast<UINT>(code));
        }
    }
}

// The C runtime's errno for the system error of a failed file call.
int errnoOf(DWORD error)
{
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

}  // namespace

bool NkCallCutShort(double seconds, bool (*call)(void*), int (*cut_short)(void*, bool),
                    void* context, bool* timed_out)
{
    *timed_out = false;
    if (g_stop_request.load() != NkStopNone) return false;
    CutShortWatch watch = {::CreateEventW(nullptr, TRUE, FALSE, nullptr),
                           Clock::now() + std::chrono::microseconds(static_cast<long long>(
                                              (seconds > 0.0 ? seconds : 0.0) * 1e6)),
                           cut_short, context};
    HANDLE watcher =
        watch.done ? ::CreateThread(nullptr, 0, watchCall, &watch, 0, nullptr) : nullptr;
    if (!watcher) {
        std::fprintf(stderr, "CreateThread: error %lu\n", ::GetLastError());
        if (watch.done) ::CloseHandle(watch.done);
        return false;
    }
    const bool ok = call(context);
    ::SetEvent(watch.done);
    ::WaitForSingleObject(watcher, INFINITE);
    ::CloseHandle(watcher);
    ::CloseHandle(watch.done);
    return ok;
}

bool NkCallWasCutShort()
{
    return g_cut_short.load();
}

void NkStandardStreamsAsIs()
{
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::FILE* NkFileCreateNew(const char* path, const char* mode)
{
    const int fd = ::_open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        const int saved = errno;
        ::_close(fd);
        ::_unlink(path);
        errno = saved;
    }
    return f;
}

int NkFileSync(std::FILE* f)
{
    return std::fflush(f) == 0 && ::_commit(::_fileno(f)) == 0 ? 0 : -1;
}

int NkFileReplace(const char* from, const char* to, bool* renamed)
{
    // Write-through: the rename is on the disk when the call returns, so
    // there is no folder to sync.
    *renamed = ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (*renamed) return 0;
    errno = errnoOf(::GetLastError());
    return -1;
}
