#include "Nk/nonblockingwriter.h"

#include <cassert>
#include <climits>

int NkNonBlockingWriter::sendBufferedData()
{
    std::size_t total = 0;
    while (!_fifo.empty()) {
        unsigned n = 0;
        const unsigned char* run = _fifo.contiguousAt(_fifo.begin(), &n);
        int sent = writeWithoutBlocking(run, n);
        if (sent < 0) return -1;
        // A sink that claims more than it was offered is broken; never drop
        // bytes it cannot have taken.
        assert(static_cast<unsigned>(sent) <= n);
        if (static_cast<unsigned>(sent) > n) sent = static_cast<int>(n);
        _fifo.remove(static_cast<std::size_t>(sent));
        total += static_cast<std::size_t>(sent);
        if (static_cast<unsigned>(sent) < n) break;  // the sink is full for now
    }
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int NkNonBlockingWriter::write(const void* data, std::size_t size)
{
    assert(size <= INT_MAX);
    if (sendBufferedData() < 0) return -1;
    std::size_t sent = 0;
    // New bytes go to the sink directly only when nothing older waits, so
    // they leave in the order they were written.
    if (_fifo.empty() && size > 0) {
        const int taken = writeWithoutBlocking(data, size);
        if (taken < 0) return -1;
        assert(static_cast<std::size_t>(taken) <= size);
        sent = static_cast<std::size_t>(taken) < size ? static_cast<std::size_t>(taken) : size;
    }
    if (sent < size) _fifo.add(static_cast<const unsigned char*>(data) + sent, size - sent);
    return static_cast<int>(size);
}
