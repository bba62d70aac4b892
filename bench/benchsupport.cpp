/*
 * Provides the clocks, processor pinning and order statistics of the benchmark, and builds and
 * moves its protocol bytes. sessionStart makes what precedes the frames, FramePacket keeps one
 * encoded frame whose fields are overwritten in place, and sendAll writes either to a socket from
 * RawListener. On the receiving side rawConnect, recvAll and timestampOf take such frames apart
 * again. Numbers go out high byte first, and the fixed offsets in the setters depend on the layout
 * that FramePacket's constructor writes.
 */
#include "benchsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorxbench {

namespace {

const int kPort = 4161;

void putU16(std::vector<std::uint8_t>& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putString(std::vector<std::uint8_t>& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Appends a packet: its 16-bit size, then the body.
void putPacket(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body)
{
    // The size leaves out its own two bytes. It has 16 bits, so a body may hold at most 65535
    // bytes.
    putU16(out, static_cast<unsigned>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

std::uint32_t floatBits(float v)
{
    // Copying the bytes gives the float's bit pattern without breaking the aliasing rules, as a
    // pointer cast would.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

sockaddr_in addressOf(const std::string& addr)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "bench: %s is not an IPv4 address\n", addr.c_str());
    }
    return sa;
}

void setNoDelay(int fd)
{
    // Without this TCP may hold back a small frame until earlier data is acknowledged, and that
    // delay would show up as latency.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

std::int64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t threadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepNs(std::int64_t ns)
{
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // An interrupted nanosleep stores the time left in t, so the next call sleeps only for the
    // rest.
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

bool pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "bench: cannot pin to processor %d: %s\n", cpu, std::strerror(errno));
        return false;
    }
    return true;
}

void pickCpus(int* sender, int* receiver)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    *sender = 0;
    *receiver = 0;
    // On failure both stay at processor 0.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        (found == 0 ? *sender : *receiver) = cpu;
        ++found;
    }
    // With a single permitted processor, sender and receiver share it.
    if (found < 2) *receiver = *sender;
}

double median(std::vector<double> v)
{
    // Nearest rank takes no mean of two middle values: of four values this is the second smallest.
    return quantile(std::move(v), 0.5);
}

double quantile(std::vector<double> v, double q)
{
    // NaN compares false with everything, which would break the ordering that std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Ranks count from 1. Five values at q = 0.5 give ceil(2.5) = 3, the element at index 2; q = 0
    // gives rank 0, raised to 1 below.
    std::size_t rank = static_cast<std::size_t>(std::ceil(q * double(v.size())));
    if (rank < 1) rank = 1;
    return v[std::min(rank, v.size()) - 1];
}

// ------------------------------------------------------------------ packets

FramePacket::FramePacket(int n_channels)
{
    // Layout with the size prefix: bytes 0-1 size, 2 the tag, 3-6 frame number, from 7 the floats,
    // then five bytes of timecode. With 60 channels the body is 250 bytes and the packet 252.
    std::vector<std::uint8_t> body;
    body.push_back('f');
    putU32(body, 0);
    for (int c = 0; c < n_channels; ++c) putU32(body, floatBits(0.0f));
    // Timecode 01:02:03:04.
    body.push_back(4);
    for (std::uint8_t b : {1, 2, 3, 4}) body.push_back(b);
    putPacket(_bytes, body);
}

void FramePacket::setFrame(int frame)
{
    // The frame number starts at 3, after the size and the tag. Frame 258 is written as 0, 0, 1,
    // 2.
    const std::uint32_t v = static_cast<std::uint32_t>(frame);
    for (int k = 0; k < 4; ++k) _bytes[3 + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

void FramePacket::setValue(int channel, float value)
{
    const std::uint32_t bits = floatBits(value);
    // Channel 2 starts at byte 15. The channel must be below the constructor's n_channels, since
    // the timecode follows the last float.
    const std::size_t at = 7 + 4 * static_cast<std::size_t>(channel);
    for (int k = 0; k < 4; ++k) _bytes[at + k] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
}

void FramePacket::setTimestamp(std::int64_t ns)
{
    // Three pieces carry 48 bits, so ns must be non-negative and below 2^48, about 78 hours;
    // callers therefore send time since a recent epoch. 65538 becomes 2, 1, 0. The frame needs at
    // least three channels.
    for (int k = 0; k < 3; ++k) setValue(k, static_cast<float>((ns >> (16 * k)) & 0xffff));
}

std::int64_t timestampOf(const float* values)
{
    std::int64_t ns = 0;
    for (int k = 0; k < 3; ++k) ns |= static_cast<std::int64_t>(values[k]) << (16 * k);
    return ns;
}

std::vector<std::uint8_t> sessionStart(int n_channels)
{
    static const char orders[6][4] = {"xyz", "zxy", "yzx", "xzy", "zyx", "yxz"};
    // These four bytes have no size prefix, unlike everything after them, so a reader must step
    // over them before it cuts packets.
    std::vector<std::uint8_t> out = {'v', 'o', 'r', 'x'};
    putPacket(out, {'1'});

    // Rounds up: 60 channels make 10 joints, and 7 make 2, the second with a single channel.
    const int n_joints = (n_channels + 5) / 6;
    std::vector<std::uint8_t> body = {'a'};
    putU16(body, static_cast<unsigned>(n_channels));
    putU16(body, static_cast<unsigned>(n_joints));
    for (int j = 0; j < n_joints; ++j) {
        std::vector<std::uint8_t> record;
        putString(record, "joint" + std::to_string(j));
        record.insert(record.end(), orders[j % 6], orders[j % 6] + 3);
        const int first = 6 * j, n = std::min(6, n_channels - first);
        putU16(record, static_cast<unsigned>(n));
        for (int k = 0; k < n; ++k) {
            record.push_back(k < 3 ? 't' : 'r');
            record.push_back(static_cast<std::uint8_t>("xyz"[k % 3]));
            putU16(record, static_cast<unsigned>(first + k));
        }
        for (int k = 0; k < 6; ++k) putU32(record, floatBits(0.0f));
        // Joint 0 has an empty name here and each later joint names the one before it, so the
        // joints form a chain.
        putString(record, j == 0 ? "" : "joint" + std::to_string(j - 1));
        putU16(body, static_cast<unsigned>(record.size()));
        body.insert(body.end(), record.begin(), record.end());
    }
    putU16(body, static_cast<unsigned>(n_joints));
    putPacket(out, body);
    putPacket(out, {'b'});
    return out;
}

// ------------------------------------------------------------------ sockets

RawListener::RawListener(const std::string& addr) : _fd(socket(AF_INET, SOCK_STREAM, 0))
{
    // The rows listen on the same address again and again; without this, bind could fail while
    // connections of the round before linger.
    const int on = 1;
    (void)setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = addressOf(addr);
    if (bind(_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(_fd, 8) != 0) {
        std::fprintf(stderr, "bench: cannot listen on %s:%d: %s\n", addr.c_str(), kPort,
                     std::strerror(errno));
        // With _fd at -1, accept returns -1 at once and the destructor closes nothing.
        closeFd(_fd);
        _fd = -1;
    }
}

RawListener::~RawListener()
{
    closeFd(_fd);
}

int RawListener::accept()
{
    if (_fd < 0) return -1;
    // A receiver that failed to connect must not leave its sender waiting.
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
        std::fprintf(stderr, "bench: no connection within 10 s\n");
        return -1;
    }
    const int fd = ::accept(_fd, nullptr, nullptr);
    if (fd >= 0) setNoDelay(fd);
    return fd;
}

int rawConnect(const std::string& addr)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sa = addressOf(addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        closeFd(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

bool sendAll(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole benchmark.
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool recvAll(int fd, void* data, std::size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        // Even with MSG_WAITALL a signal can cut a read short, so the loop keeps count of what is
        // still due.
        const ssize_t k = recv(fd, p, n, MSG_WAITALL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void awaitClose(int fd, int timeout_ms)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeout_ms) * 1000000;
    char sink[4096];
    for (;;) {
        // Worked out anew on each pass, so a peer that keeps sending cannot stretch the wait
        // beyond the deadline.
        const std::int64_t left_ms = (deadline - nowNs()) / 1000000;
        if (left_ms <= 0) return;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) return;
        if (recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

void closeFd(int fd)
{
    if (fd >= 0) close(fd);
}

int findClientSocket(const std::string& addr)
{
    const sockaddr_in want = addressOf(addr);
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Fails for descriptors that are closed, not sockets or not connected. Sockets accepted by
        // a RawListener do not match below, because their peer has the client's own port.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sin_family == AF_INET && peer.sin_port == want.sin_port &&
            peer.sin_addr.s_addr == want.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

}  // namespace vorxbench
