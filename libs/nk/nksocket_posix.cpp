// The POSIX socket layer (Linux; the portable forms where a call or flag is
// Linux-only, for macOS and the BSDs).
#include "Nk/socket_c.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Nk/diagnostic.h"

namespace {

// A descriptor fits an int; a handle that does not is no descriptor.
int fdOf(NkSocketHandle fd)
{
    return fd < INT_MIN || fd > INT_MAX ? -1 : static_cast<int>(fd);
}

}  // namespace

int NkSocketLastError()
{
    return errno;
}

NkStr NkSocketErrorText(int error)
{
    return std::strerror(error);
}

bool NkSocketInterrupted(int error)
{
    return error == EINTR;
}

bool NkSocketWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

NkSocketHandle NkSocketCreate()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd != -1) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
        // Where send has no MSG_NOSIGNAL, the socket itself is told.
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    return fd;
}

int NkSocketClose(NkSocketHandle fd)
{
    return ::close(fdOf(fd));
}

void NkSocketSetReuseAddr(NkSocketHandle fd, int on)
{
    (void)::setsockopt(fdOf(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void NkSocketSetNoDelay(NkSocketHandle fd, int on)
{
    (void)::setsockopt(fdOf(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void NkSocketSetSendBufferSize(NkSocketHandle fd, int bytes)
{
    (void)::setsockopt(fdOf(fd), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void NkSocketSetResetOnClose(NkSocketHandle fd)
{
    const struct linger abortive = {1, 0};
    (void)::setsockopt(fdOf(fd), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

int NkSocketPendingBytes(NkSocketHandle fd)
{
    int n = -1;
    return ::ioctl(fdOf(fd), FIONREAD, &n) == -1 ? -1 : n;
}

int NkHostLastError()
{
    return h_errno;
}

void NkHostErrorString(int error, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return;
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", hstrerror(error));
}

int NkHostGetAddress(struct sockaddr_in* out, const char* host, int port)
{
    assert(out != nullptr && host != nullptr);
    const struct hostent* entry = ::gethostbyname(host);
    // Only an IPv4 address fits the address field; anything else would
    // overrun it.
    if (entry != nullptr && (entry->h_addrtype != AF_INET ||
                             entry->h_length != static_cast<int>(sizeof out->sin_addr) ||
                             entry->h_addr_list[0] == nullptr)) {
        entry = nullptr;
        h_errno = NO_ADDRESS;
    }
    if (entry == nullptr) {
        char reason[256];
        NkHostErrorString(h_errno, reason, sizeof reason);
        NkCheckedDiagnostic("gethostbyname: hostname=%s, errno=%d (%s)\n", host, h_errno, reason);
        return 0;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&out->sin_addr, entry->h_addr_list[0], sizeof out->sin_addr);
    return 1;
}

namespace {

struct ErrnoName
{
    int number;
    const char* text;
};

const ErrnoName errno_names[] = {
    {EPERM, "EPERM"},
    {EINTR, "EINTR"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {ENOTSOCK, "ENOTSOCK"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},
    {ENETUNREACH, "ENETUNREACH"},
    {EISCONN, "EISCONN"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {EHOSTUNREACH, "EHOSTUNREACH: No route to host."},
    {EALREADY, "EALREADY"},
    {EINPROGRESS, "EINPROGRESS"},
};

}  // namespace

void NkSocketPrintErrno()
{
    const char* name = nullptr;
    for (const ErrnoName& entry : errno_names) {
        if (entry.number == errno) name = entry.text;
    }
    if (name != nullptr) {
        NkCheckedDiagnostic("%s\n", name);
    } else {
        NkCheckedDiagnostic("unexpected error: %d\n", errno);
    }
}

namespace {

// Waits without a time limit until fd has one of events, an error or a
// hang-up pending. Returns false with errno set when the wait itself fails.
bool waitFor(int fd, short events)
{
    struct pollfd entry = {fd, events, 0};
    for (;;) {
        const int r = ::poll(&entry, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
    }
    if (entry.revents & POLLNVAL) {
        errno = EBADF;
        return false;
    }
    return true;
}

}  // namespace

int NkSocketConnect(NkSocketHandle fd, const char* host, int port)
{
    struct sockaddr_in address;
    if (!NkHostGetAddress(&address, host, port)) {
        NkCheckedDiagnostic("couldn't get server \"%s\" by name\n", host);
        return 0;
    }
    // The caller tells a resolver failure from a connect failure by h_errno.
    h_errno = 0;
    // A signal whose handler was installed without SA_RESTART cuts the
    // connect short (EINTR) and fails it: that is how the application asks
    // for its blocking calls to end. With SA_RESTART the kernel resumes it.
    if (::connect(fdOf(fd), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) ==
            -1 &&
        errno != EINPROGRESS) {
        NkCheckedDiagnostic("failed to connect to host: \"%s\".\n", host);
        NkSocketPrintErrno();
        return 0;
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
        address.sin_port = htons(static_cast<uint16_t>(port));
    } else if (!NkHostGetAddress(&address, host, port)) {
        return 0;
    }
    if (::bind(fdOf(fd), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) ==
        -1) {
        return -1;
    }
    return 1;
}

int NkSocketListen(NkSocketHandle fd, int backlog)
{
    return ::listen(fdOf(fd), backlog);
}

NkSocketHandle NkSocketAccept(NkSocketHandle fd)
{
#if defined(SOCK_CLOEXEC)
    return ::accept4(fdOf(fd), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int accepted = ::accept(fdOf(fd), nullptr, nullptr);
    if (accepted != -1) (void)::fcntl(accepted, F_SETFD, FD_CLOEXEC);
    return accepted;
#endif
}

int NkSocketGetNonBlocking(NkSocketHandle fd, bool)
{
    const int flags = ::fcntl(fdOf(fd), F_GETFL);
    if (flags == -1) return -1;
    return (flags & O_NONBLOCK) != 0 ? 1 : 0;
}

int NkSocketSetNonBlocking(NkSocketHandle fd, bool on)
{
    const int flags = ::fcntl(fdOf(fd), F_GETFL);
    if (flags == -1) return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fdOf(fd), F_SETFL, wanted) == -1) return -2;
    return 0;
}

int NkSocketBeginBlockingWait(NkSocketHandle fd, int* saved)
{
    const int flags = ::fcntl(fdOf(fd), F_GETFL);
    if (flags == -1 || ::fcntl(fdOf(fd), F_SETFL, flags & ~O_NONBLOCK) == -1) return -1;
    *saved = flags;
    return 0;
}

int NkSocketEndBlockingWait(NkSocketHandle fd, int saved)
{
    return ::fcntl(fdOf(fd), F_SETFL, saved) == -1 ? -1 : 0;
}

namespace {

std::int64_t nowNanoseconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The whole milliseconds poll() must wait to reach deadline (rounded up, so
// a wait never ends early), 0 once it has passed.
int millisecondsUntil(std::int64_t deadline)
{
    const std::int64_t left = deadline - nowNanoseconds();
    if (left <= 0) return 0;
    const std::int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

int NkSocketsWaitReadyFlagged(const NkSocketHandle* sockets, int* flags, int n, int seconds,
                              int microseconds)
{
    assert(n >= 0 && (n == 0 || sockets != nullptr));
    if (n < 0) n = 0;
    // Readiness is tested on every poll of the client: no allocation for the
    // usual single descriptor.
    struct pollfd local[8];
    std::vector<struct pollfd> allocated;
    struct pollfd* entries = local;
    if (n > 8) {
        allocated.resize(static_cast<std::size_t>(n));
        entries = allocated.data();
    }
    for (int i = 0; i < n; ++i) {
        entries[i].fd = sockets[i] < 0 ? -1 : fdOf(sockets[i]);
        entries[i].events = POLLIN;
        entries[i].revents = 0;
    }

    const bool forever = seconds < 0;
    if (microseconds < 0) microseconds = 0;
    const bool at_once = !forever && seconds == 0 && microseconds == 0;
    std::int64_t deadline = 0;
    if (!forever && !at_once) {
        deadline = nowNanoseconds() + static_cast<std::int64_t>(seconds) * 1000000000 +
                   static_cast<std::int64_t>(microseconds) * 1000;
    }

    int count;
    for (;;) {
        const int timeout = forever ? -1 : at_once ? 0 : millisecondsUntil(deadline);
        count = ::poll(entries, static_cast<nfds_t>(n), timeout);
        if (count < 0) {
            if (errno == EINTR) continue;  // goes on with the time left
            if (errno != EBADF) NkDiagnostic("poll: %s\n", std::strerror(errno));
            return -1;
        }
        // A time-out clamped to INT_MAX milliseconds may end before the
        // deadline.
        if (count == 0 && !forever && !at_once && millisecondsUntil(deadline) > 0) continue;
        break;
    }

    for (int i = 0; i < n; ++i) {
        if (entries[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    count = 0;
    for (int i = 0; i < n; ++i) {
        const bool ready = (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready) ++count;
        if (flags != nullptr) flags[i] = ready ? 1 : 0;
    }
    return count;
}

int NkSocketReady(NkSocketHandle fd)
{
    return NkSocketsWaitReadyFlagged(&fd, nullptr, 1, 0, 0);
}

int NkSocketWaitWritable(NkSocketHandle fd)
{
    struct pollfd entry = {fdOf(fd), POLLOUT, 0};
    const int r = ::poll(&entry, 1, -1);
    if (r > 0 && !(entry.revents & POLLNVAL)) return 1;
    if (r < 0 && errno == EINTR) return 1;
    if (r > 0) errno = EBADF;
    return -1;
}

long NkSocketReceive(NkSocketHandle fd, void* buffer, std::size_t n, bool dont_wait, bool)
{
    return static_cast<long>(::recv(fdOf(fd), buffer, n, dont_wait ? MSG_DONTWAIT : 0));
}

int SocketRead(NkSocketHandle handle, void* buffer, int n)
{
    const int fd = fdOf(handle);
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        const ssize_t k = ::recv(fd, bytes + got, static_cast<std::size_t>(n - got), 0);
        if (k == 0) return got;  // the peer closed
        if (k > 0) {
            got += static_cast<int>(k);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Nothing there yet: sleep in the kernel until something is, which
        // costs neither latency nor processor time.
        if (!waitFor(fd, POLLIN)) return -1;
    }
    return got;
}

int NkSocketRead(NkSocketHandle fd, void* buffer, int n)
{
    return SocketRead(fd, buffer, n);
}

long NkSocketWrite(NkSocketHandle fd, const void* data, unsigned n)
{
#if defined(MSG_NOSIGNAL)
    const ssize_t sent = ::send(fdOf(fd), data, n, MSG_NOSIGNAL);
#else
    const ssize_t sent = ::send(fdOf(fd), data, n, 0);  // SO_NOSIGPIPE is set on the socket
#endif
    if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return static_cast<long>(sent);
}

long NkSocketPeek(NkSocketHandle fd, void* buffer, std::size_t n)
{
    return ::recv(fdOf(fd), buffer, n, MSG_PEEK | MSG_DONTWAIT);
}

void NkSocketSetReceiveBufferSize(NkSocketHandle fd, int bytes)
{
    ::setsockopt(fdOf(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

NkStr NkSocketPeerName(NkSocketHandle fd)
{
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getpeername(fdOf(fd), reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET)
        return NkStr("?");
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return NkStr((std::string(text) + ":" + std::to_string(ntohs(in->sin_port))).c_str());
}

namespace {

volatile sig_atomic_t g_stop_request = NkStopNone;
// The mask NkSocketsPoll waits with once the stop signals end waits: the
// process's own without them.
sigset_t g_wait_mask;
bool g_stop_ends_waits = false;

// NkCallCutShort's state; the timer is armed only while g_calling.
volatile sig_atomic_t g_calling = 0;
volatile sig_atomic_t g_alarm = 0;
timer_t g_call_timer;

void onStopSignal(int signal_number)
{
    if (g_stop_request == NkStopNone)
        g_stop_request = signal_number == SIGINT ? NkStopInterrupt : NkStopTerminate;
    if (g_calling) {
        // The signal may have come just before the call began, and then did
        // not cut it short: the timer does, soon and again until the call
        // has returned.
        const struct itimerspec soon = {{0, 20000000}, {0, 1000000}};
        timer_settime(g_call_timer, 0, &soon, nullptr);
    }
}

void onAlarm(int)
{
    g_alarm = 1;
}

void setHandler(int signal_number, void (*handler)(int), int flags, struct sigaction* previous)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, previous);
}

}  // namespace

void NkStopRequestsCatch(NkStopMode mode)
{
    if (mode == NkStopEndsWaits) {
        // Blocked except while NkSocketsPoll waits, so that one arriving at
        // any moment ends the wait at once instead of slipping in just
        // before it.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop_signals, &g_wait_mask);
        sigdelset(&g_wait_mask, SIGINT);
        sigdelset(&g_wait_mask, SIGTERM);
        g_stop_ends_waits = true;
    }
    // Between calls: a read in progress in the client library is not cut
    // short (NkCallCutShort cuts its call short itself).
    const int flags = mode == NkStopBetweenCalls ? SA_RESTART : 0;
    setHandler(SIGINT, onStopSignal, flags, nullptr);
    setHandler(SIGTERM, onStopSignal, flags, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

int NkStopRequested()
{
    return g_stop_request;
}

const char* NkStopRequestName(int request)
{
    return request == NkStopInterrupt ? "SIGINT" : "SIGTERM";
}

bool NkCallCutShort(double seconds, bool (*call)(void*), int (*)(void*, bool), void* context,
                    bool* timed_out)
{
    *timed_out = false;
    struct sigevent on_expiry;
    std::memset(&on_expiry, 0, sizeof on_expiry);
    on_expiry.sigev_notify = SIGEV_SIGNAL;
    on_expiry.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &on_expiry, &g_call_timer) != 0) {
        std::perror("timer_create");
        return false;
    }
    // Without SA_RESTART the timer and the stop signals cut the blocking
    // call short.
    struct sigaction previous_alarm, previous_int, previous_term;
    setHandler(SIGALRM, onAlarm, 0, &previous_alarm);
    setHandler(SIGINT, onStopSignal, 0, &previous_int);
    setHandler(SIGTERM, onStopSignal, 0, &previous_term);
    g_alarm = 0;
    g_calling = 1;
    struct itimerspec limit;
    std::memset(&limit, 0, sizeof limit);
    limit.it_value.tv_sec = time_t(seconds);
    limit.it_value.tv_nsec = long((seconds - double(time_t(seconds))) * 1e9);
    if (limit.it_value.tv_sec == 0 && limit.it_value.tv_nsec == 0) limit.it_value.tv_nsec = 1;
    timer_settime(g_call_timer, 0, &limit, nullptr);
    const bool ok = g_stop_request == NkStopNone && call(context);
    g_calling = 0;
    // An expiry still on its way must not meet the previous handler (by
    // default SIGALRM ends the process): take it first.
    sigset_t alarm_only, previous_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, &previous_mask);
    timer_delete(g_call_timer);
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
    }
    sigaction(SIGTERM, &previous_term, nullptr);
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGALRM, &previous_alarm, nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    *timed_out = !ok && g_alarm && g_stop_request == NkStopNone;
    return ok;
}

bool NkCallWasCutShort()
{
    return g_calling && (g_alarm || g_stop_request != NkStopNone);
}

void NkStandardStreamsAsIs() {}

std::FILE* NkFileCreateNew(const char* path, const char* mode)
{
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        const int saved = errno;
        ::close(fd);
        ::unlink(path);
        errno = saved;
    }
    return f;
}

int NkFileSync(std::FILE* f)
{
    return std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 ? 0 : -1;
}

int NkFileReplace(const char* from, const char* to, bool* renamed)
{
    *renamed = std::rename(from, to) == 0;
    if (!*renamed) return -1;
    // The rename survives a power cut once its folder is synced. A file
    // system that cannot sync a folder says EINVAL; it has nothing more to do.
    const std::string path = to;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok ? 0 : -1;
}

int NkSocketsPoll(NkPollEntry* entries, int n, double seconds)
{
    std::vector<struct pollfd> fds(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        short events = 0;
        if (entries[i].want & NkPollIn) events |= POLLIN;
        if (entries[i].want & NkPollOut) events |= POLLOUT;
#ifdef POLLRDHUP
        events |= POLLRDHUP;
#endif
        fds[std::size_t(i)] = pollfd{entries[i].fd < 0 ? -1 : fdOf(entries[i].fd), events, 0};
        entries[i].got = 0;
    }
    if (seconds < 0.0) seconds = 0.0;
    struct timespec timeout;
    timeout.tv_sec = time_t(seconds);
    timeout.tv_nsec = long((seconds - double(timeout.tv_sec)) * 1e9);
    if (g_stop_request != NkStopNone) return 0;
    const int count = ::ppoll(fds.data(), static_cast<nfds_t>(n), &timeout,
                              g_stop_ends_waits ? &g_wait_mask : nullptr);
    if (count < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const short r = fds[std::size_t(i)].revents;
        if (r & POLLIN) entries[i].got |= NkPollIn;
        if (r & POLLOUT) entries[i].got |= NkPollOut;
        if (r & (POLLHUP | POLLERR)) entries[i].got |= NkPollHangUp;
#ifdef POLLRDHUP
        if (r & POLLRDHUP) entries[i].got |= NkPollHangUp;
#endif
    }
    return count;
}
