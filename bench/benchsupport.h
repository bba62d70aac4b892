// Pieces shared by the benchmark rows: clocks, processor pinning, order
// statistics, and a raw server end on plain POSIX sockets that speaks just
// enough of the protocol to feed a client (header, on-line, skeleton, begin
// streaming, frames), built by hand so that nothing of the SDK is measured on
// the sending side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorxbench {

// Monotonic clock, nanoseconds.
std::int64_t nowNs();
// Processor time of the calling thread, nanoseconds.
std::int64_t threadCpuNs();
void sleepNs(std::int64_t ns);

// Pins the calling thread to one processor; false (with a line on stderr)
// when the system refuses.
bool pinToCpu(int cpu);
// The first two processors the process may run on, for sender and receiver.
void pickCpus(int* sender, int* receiver);

// Both leave NaN (a round that measured nothing) out; NaN when nothing is left.
double median(std::vector<double> v);
// The q-quantile (0..1) by the nearest-rank method: 0 gives the smallest.
double quantile(std::vector<double> v, double q);

// A frame of n_channels values as the server sends it: size prefix, 'f', frame
// number, the floats, a timecode. Channels 0..2 may carry a timestamp.
class FramePacket
{
public:
    explicit FramePacket(int n_channels);
    void setFrame(int frame);
    void setValue(int channel, float value);
    // ns in three 16-bit pieces, each held exactly by a float, in channels 0..2.
    void setTimestamp(std::int64_t ns);
    const std::vector<std::uint8_t>& bytes() const { return _bytes; }

private:
    std::vector<std::uint8_t> _bytes;
};

// The timestamp that setTimestamp put into the first three values.
std::int64_t timestampOf(const float* values);

// Bytes a server sends before frames: the header, on-line, a skeleton of
// ceil(n_channels / 6) joints (translations and rotations about x, y, z, in
// rotation orders that cycle through all six) and begin streaming.
std::vector<std::uint8_t> sessionStart(int n_channels);

// A listening socket on addr:4161.
class RawListener
{
public:
    explicit RawListener(const std::string& addr);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    // The next connection, with TCP no-delay; -1 on failure or when none
    // comes within 10 s.
    int accept();

private:
    int _fd;
};

// A blocking client socket connected to addr:4161, -1 on failure.
int rawConnect(const std::string& addr);
// Sends all n bytes on a blocking socket; false when the peer went away.
bool sendAll(int fd, const void* data, std::size_t n);
// Reads exactly n bytes from a blocking socket; false at end of stream.
bool recvAll(int fd, void* data, std::size_t n);
// Waits (at most timeout_ms) until the peer closes; drains what it sends.
void awaitClose(int fd, int timeout_ms);
void closeFd(int fd);

// The descriptor of this process's socket connected to addr:4161, -1 when
// none: the client's socket, which the public interface does not show.
int findClientSocket(const std::string& addr);

}  // namespace vorxbench
