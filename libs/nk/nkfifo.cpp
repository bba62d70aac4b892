/*
 * A byte queue held as a linked list of equal-sized segments: bytes are copied in at write_seg and
 * consumed at read_seg, and a segment is freed once it has been read through while newer ones
 * follow. The public methods work through Impl, which holds both ends and the byte count. To read
 * in place, ask contiguousAt for a run, use it, then call remove; get repeats that cycle to copy
 * across segment boundaries.
 */
#include "Nk/fifo.h"

#include <algorithm>
#include <cstring>

class NkFifo::Impl
{
public:
    Impl() : read_seg(_newSegment()), write_seg(read_seg) {}

    ~Impl()
    {
        while (read_seg != nullptr) {
            Segment* next = read_seg->next;
            delete read_seg;
            read_seg = next;
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A segment is allocated only when a byte arrives for it, so every
    // segment but the newest is full and the newest is never empty unless it
    // is the only one.
    void add(const unsigned char* data, std::size_t n)
    {
        n_bytes += n;
        while (n > 0) {
            // Checked before copying, not after, so a segment filled exactly to its end gets no
            // successor until another byte comes. Adding segment_size + 3 bytes to an empty queue
            // copies segment_size, links a new segment, then copies 3.
            if (write_pos == segment_size) {
                Segment* segment = _newSegment();
                write_seg->next = segment;
                write_seg = segment;
                write_pos = 0;
            }
            const std::size_t k = std::min<std::size_t>(segment_size - write_pos, n);
            std::memcpy(write_seg->data + write_pos, data, k);
            write_pos += static_cast<std::uint32_t>(k);
            data += k;
            n -= k;
        }
    }

    void remove(std::size_t n)
    {
        assert(n <= n_bytes);
        // With asserts compiled out, this clamp keeps the loop from running past the last byte
        // held.
        n = std::min(n, n_bytes);
        n_bytes -= n;
        while (n > 0) {
            const std::size_t k = std::min<std::size_t>(_nAvailable(), n);
            read_pos += static_cast<std::uint32_t>(k);
            n -= k;
            // Must be tested before the segment_size case: a sole segment that is both full and
            // drained has no next, and deleting it would leave read_seg null.
            if (read_seg == write_seg && read_pos == write_pos) {
                // Drained: reuse the one segment from its start.
                read_pos = 0;
                write_pos = 0;
            } else if (read_pos == segment_size) {
                Segment* next = read_seg->next;
                delete read_seg;
                read_seg = next;
                read_pos = 0;
            }
        }
    }

    std::size_t nContiguousAt(const const_iterator& it) const
    {
        if (it.segment_ptr != write_seg) return segment_size - it.pos;
        assert(it.pos <= write_pos);
        return write_pos - it.pos;
    }

    // Declared before write_seg because the constructor initializes write_seg from it.
    Segment* read_seg;
    Segment* write_seg;
    std::uint32_t read_pos = 0;
    std::uint32_t write_pos = 0;
    std::size_t n_bytes = 0;

private:
    // Bytes of the oldest segment still held.
    std::size_t _nAvailable() const
    {
        return (read_seg == write_seg ? write_pos : segment_size) - read_pos;
    }

    static Segment* _newSegment()
    {
        Segment* segment = new Segment;
        // The destructor's walk ends at this null.
        segment->next = nullptr;
        return segment;
    }
};

NkFifo::NkFifo() : impl_ptr(new Impl) {}

NkFifo::~NkFifo()
{
    delete impl_ptr;
}

std::size_t NkFifo::size() const
{
    return impl_ptr->n_bytes;
}

void NkFifo::add(const void* data, std::size_t n)
{
    impl_ptr->add(static_cast<const unsigned char*>(data), n);
}

void NkFifo::remove(std::size_t n)
{
    impl_ptr->remove(n);
}

void NkFifo::get(void* out, std::size_t n)
{
    assert(n <= size());
    unsigned char* dest = static_cast<unsigned char*>(out);
    n = std::min(n, size());
    while (n > 0) {
        unsigned run = 0;
        const unsigned char* src = contiguousAt(begin(), &run);
        const std::size_t k = std::min<std::size_t>(run, n);
        std::memcpy(dest, src, k);
        dest += k;
        n -= k;
        // Only after the copy, since remove may delete the segment src points into; begin() is
        // then taken afresh on the next pass.
        remove(k);
    }
}

NkFifo::const_iterator NkFifo::begin() const
{
    return const_iterator(impl_ptr->read_seg, impl_ptr->read_pos);
}

NkFifo::const_iterator NkFifo::end() const
{
    return const_iterator(impl_ptr->write_seg, impl_ptr->write_pos);
}

std::size_t NkFifo::nContiguousAt(const_iterator it) const
{
    return impl_ptr->nContiguousAt(it);
}

const unsigned char* NkFifo::contiguousAt(const_iterator it, unsigned* n) const
{
    assert(n != nullptr);
    *n = static_cast<unsigned>(impl_ptr->nContiguousAt(it));
    return it.segment_ptr->data + it.pos;
}

bool NkFifo::operator==(const NkFifo& other) const
{
    // Equal sizes let the loop test only a against its end. Contents are compared byte by byte, so
    // the two queues may be split into segments differently.
    if (size() != other.size()) return false;
    const const_iterator stop = end();
    for (const_iterator a = begin(), b = other.begin(); a != stop; ++a, ++b) {
        if (*a != *b) return false;
    }
    return true;
}
