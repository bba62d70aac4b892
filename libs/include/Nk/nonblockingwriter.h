// NkNonBlockingWriter: hands bytes to a sink that takes what it can without
// waiting, and queues the rest, in order, to be offered again later.
#pragma once

#include <cstddef>

#include "Nk/fifo.h"

class NkNonBlockingWriter
{
public:
    NkNonBlockingWriter() = default;
    // Drops whatever is still queued.
    virtual ~NkNonBlockingWriter() = default;
    NkNonBlockingWriter(const NkNonBlockingWriter&) = delete;
    NkNonBlockingWriter& operator=(const NkNonBlockingWriter&) = delete;

    // The sink: takes between 0 and n bytes from the front of data without
    // waiting and returns how many, or a negative value on failure.
    virtual int writeWithoutBlocking(const void* data, std::size_t n) = 0;

    // Sends what is queued first, then offers data to the sink if nothing is
    // left queued; queues what the sink did not take. Returns size, or -1
    // when the sink failed (data is then neither sent nor queued). Requires
    // size to fit in an int.
    int write(const void* data, std::size_t size);
    // Offers the queued bytes to the sink, oldest first, until it takes less
    // than it was offered. Returns the bytes taken, or -1 when it failed
    // (bytes it took before failing stay taken).
    int sendBufferedData();
    // The bytes still queued; 0 when everything has been handed to the sink.
    std::size_t nBufferedBytes() const { return _fifo.size(); }
    // Drops the queued bytes unsent, for a sink that has gone away (a closed
    // connection must not pass half a packet to the next one).
    void discardBufferedData() { _fifo.remove(_fifo.size()); }

private:
    NkFifo _fifo;
};
