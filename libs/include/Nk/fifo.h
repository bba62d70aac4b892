// NkFifo: an unbounded byte FIFO kept in a chain of fixed 65536-byte
// segments. Appending never moves stored bytes, and the oldest bytes can be
// read in place as one contiguous run.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

class NkFifo
{
public:
    static constexpr std::uint32_t segment_size = 65536;

    // One block: the link to the next (newer) segment, then the data.
    struct Segment
    {
        Segment* next;
        unsigned char data[segment_size];
    };

    class const_iterator
    {
    public:
        const_iterator() = default;
        const_iterator(const Segment* segment, std::uint32_t offset)
            : segment_ptr(segment), pos(offset)
        {
        }

        // Requires pos < segment_size.
        unsigned char operator*() const
        {
            assert(pos < segment_size);
            return segment_ptr->data[pos];
        }
        // Requires pos < segment_size. Past the last byte of a segment moves to
        // the next one, or stays at segment_size in the last segment.
        const_iterator& operator++()
        {
            assert(pos < segment_size);
            if (++pos == segment_size && segment_ptr->next != nullptr) {
                segment_ptr = segment_ptr->next;
                pos = 0;
            }
            return *this;
        }
        bool operator==(const const_iterator& other) const
        {
            return segment_ptr == other.segment_ptr && pos == other.pos;
        }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

        const Segment* segment_ptr = nullptr;
        std::uint32_t pos = 0;
    };

    // One empty segment.
    NkFifo();
    ~NkFifo();
    NkFifo(const NkFifo&) = delete;
    NkFifo& operator=(const NkFifo&) = delete;

    // The number of bytes held.
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Appends n bytes of data.
    void add(const void* data, std::size_t n);
    // Drops the n oldest bytes; requires n <= size().
    void remove(std::size_t n);
    // Copies the n oldest bytes to out and drops them; requires n <= size().
    void get(void* out, std::size_t n);

    // The oldest byte, and the place just past the newest.
    const_iterator begin() const;
    const_iterator end() const;
    // The bytes from it to the end of its run: the end of its segment, or the
    // newest byte when it is in the newest segment.
    std::size_t nContiguousAt(const_iterator it) const;
    // The address of the byte at it, with *n set to nContiguousAt(it).
    const unsigned char* contiguousAt(const_iterator it, unsigned* n) const;

    // The same bytes in the same order, however they were added.
    bool operator==(const NkFifo& other) const;
    bool operator!=(const NkFifo& other) const { return !(*this == other); }

private:
    class Impl;
    Impl* impl_ptr;
};
