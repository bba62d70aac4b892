// The segmented FIFO: byte order across segments, in-place runs, freeing and
// rewinding of segments, equality.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Nk/fifo.h"

namespace {

// The run lengths expected further down hold only if this is 65536: 200000 bytes must split into
// three full segments (196608 bytes) and 3392 more.
const std::size_t kSegment = NkFifo::segment_size;

// Distinct bytes in a pattern that does not repeat at segment boundaries.
std::vector<unsigned char> pattern(std::size_t n, unsigned seed = 0)
{
    std::vector<unsigned char> bytes(n);
    // 7 and 251 share no factor, so the values repeat only every 251 bytes. 65536 is 261 * 251 +
    // 25, so the same offset in the next segment holds a value 25 * 7 = 175 further on, modulo
    // 251, and a mixed-up segment shows.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + seed) % 251);
    return bytes;
}

void addInChunks(NkFifo& fifo, const std::vector<unsigned char>& bytes, std::size_t chunk)
{
    // The chunk must not be zero or the loop never advances. The last chunk is cut to what is
    // left.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        fifo.add(bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
}

// Moves the n oldest bytes of the FIFO to the end of out with get().
void getInto(NkFifo& fifo, std::vector<unsigned char>* out, std::size_t n)
{
    // An offset is kept rather than a pointer, because resize() may move the vector's storage.
    // Callers keep n within fifo.size().
    const std::size_t at = out->size();
    out->resize(at + n);
    fifo.get(out->data() + at, n);
}

// The run lengths a reader sees when it drains the FIFO in place.
std::vector<std::size_t> drainRuns(NkFifo& fifo, std::vector<unsigned char>* out)
{
    std::vector<std::size_t> runs;
    // The guard ends the loop if the FIFO ever reports a run of 0 bytes while its size is not
    // zero, so a broken FIFO fails the test instead of hanging it.
    for (int guard = 0; fifo.size() > 0 && guard < 1000; ++guard) {
        unsigned n = 0;
        const unsigned char* run = fifo.contiguousAt(fifo.begin(), &n);
        EXPECT_EQ(n, fifo.nContiguousAt(fifo.begin()));
        // The run points into the FIFO's own segment, so it is copied out before remove() can free
        // or rewind that segment.
        out->insert(out->end(), run, run + n);
        runs.push_back(n);
        fifo.remove(n);
    }
    return runs;
}

TEST(Fifo, NewFifoIsEmpty)
{
    NkFifo fifo;
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_TRUE(fifo.begin() == fifo.end());
    EXPECT_EQ(fifo.nContiguousAt(fifo.begin()), 0u);
    // Adding zero bytes, even from a null pointer, must leave begin and end equal.
    fifo.add(nullptr, 0);
    EXPECT_TRUE(fifo.begin() == fifo.end());
}

TEST(Fifo, LargeContentSpansSegmentsAndDrainsInRuns)
{
    NkFifo fifo;
    const std::vector<unsigned char> bytes = pattern(200000);
    // 1000 does not divide the segment size, so the 66th chunk is split: 536 bytes end the first
    // segment and 464 start the second.
    addInChunks(fifo, bytes, 1000);
    ASSERT_EQ(fifo.size(), 200000u);
    const NkFifo::Segment* first = fifo.begin().segment_ptr;

    std::vector<unsigned char> drained;
    EXPECT_EQ(drainRuns(fifo, &drained),
              (std::vector<std::size_t>{kSegment, kSegment, kSegment, 3392}));
    EXPECT_EQ(drained, bytes);
    EXPECT_NE(fifo.begin().segment_ptr, first);  // the full segments were freed
    EXPECT_TRUE(fifo.begin() == fifo.end());
    // The last segment was only partly filled, yet draining it also puts the position back to 0.
    EXPECT_EQ(fifo.begin().pos, 0u);
}

// Reads of any size across any chunking give the bytes back in order.
TEST(Fifo, GetReturnsBytesInOrderAcrossSegments)
{
    struct Case
    {
        std::size_t add_chunk;
        std::size_t get_chunk;
    };
    // The pairs sit on and around the segment size: adds that fill a segment exactly or miss it by
    // one byte, gets one byte longer than a segment, and gets that span two whole segments.
    const Case cases[] = {{1, 70001}, {65536, 1}, {65535, 65537}, {100000, 3}, {7, 131072}};
    const std::vector<unsigned char> bytes = pattern(3 * kSegment + 17, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.add_chunk) + "/" + std::to_string(c.get_chunk));
        NkFifo fifo;
        addInChunks(fifo, bytes, c.add_chunk);
        std::vector<unsigned char> out;
        while (fifo.size() > 0) getInto(fifo, &out, std::min(c.get_chunk, fifo.size()));
        EXPECT_EQ(out, bytes);
    }
}

// Interleaved adds and removes keep the order while segments come and go.
TEST(Fifo, InterleavedAddAndRemoveKeepOrder)
{
    NkFifo fifo;
    const std::vector<unsigned char> bytes = pattern(5 * kSegment, 11);
    std::size_t added = 0;
    std::vector<unsigned char> out;
    for (int guard = 0; out.size() < bytes.size() && guard < 10000; ++guard) {
        const std::size_t n = std::min<std::size_t>(40000, bytes.size() - added);
        fifo.add(bytes.data() + added, n);
        added += n;
        // Each pass adds 40000 and takes 30011, so the backlog grows by 9989. The ninth pass adds
        // the last 7680 of the 327680 bytes and then takes all 87592 still held, which ends the
        // loop.
        const std::size_t k =
            std::min<std::size_t>(added == bytes.size() ? fifo.size() : 30011, fifo.size());
        const std::size_t at = out.size();
        out.resize(at + k);
        fifo.get(out.data() + at, k);
    }
    EXPECT_EQ(out, bytes);
}

TEST(Fifo, DrainedFullSegmentRewindsAndIsReused)
{
    NkFifo fifo;
    const std::vector<unsigned char> bytes = pattern(kSegment);
    fifo.add(bytes.data(), bytes.size());
    const NkFifo::Segment* segment = fifo.begin().segment_ptr;
    EXPECT_EQ(fifo.end().segment_ptr, segment);  // no segment before a byte needs it
    // End stands one past the last byte of the full segment, not at 0 of a new one.
    EXPECT_EQ(fifo.end().pos, kSegment);
    fifo.remove(kSegment);

    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_TRUE(fifo.begin() == fifo.end());
    EXPECT_EQ(fifo.begin().pos, 0u);
    const unsigned char one = 42;
    fifo.add(&one, 1);
    // The same address and position 0 show that the drained segment was rewound and kept, not
    // replaced.
    EXPECT_EQ(fifo.begin().segment_ptr, segment);
    EXPECT_EQ(fifo.begin().pos, 0u);
    EXPECT_EQ(fifo.end().pos, 1u);
    EXPECT_EQ(*fifo.begin(), 42);
}

TEST(Fifo, IteratorWalksEveryByteAcrossSegmentBoundaries)
{
    NkFifo fifo;
    const std::vector<unsigned char> bytes = pattern(2 * kSegment + 5, 1);
    fifo.add(bytes.data(), bytes.size());
    fifo.remove(kSegment - 2);  // begin two bytes before a boundary
    // Tracks the index in bytes that the iterator should be on. The walk covers 65543 bytes and
    // crosses a boundary after 2 of them and again 65536 later.
    std::size_t i = kSegment - 2;
    for (NkFifo::const_iterator it = fifo.begin(); it != fifo.end() && i < bytes.size();
         ++it, ++i) {
        ASSERT_EQ(*it, bytes[i]) << "at " << i;
    }
    EXPECT_EQ(i, bytes.size());
    unsigned n = 0;
    fifo.contiguousAt(fifo.begin(), &n);
    EXPECT_EQ(n, 2u);
}

TEST(Fifo, IteratorStopsAtEndOfFullLastSegment)
{
    NkFifo fifo;
    const std::vector<unsigned char> bytes = pattern(kSegment);
    fifo.add(bytes.data(), bytes.size());
    // Starts on the last byte of the only segment. With no next segment to step into, the
    // increment must give position kSegment in this one, which is what end() holds.
    NkFifo::const_iterator it(fifo.begin().segment_ptr, kSegment - 1);
    ++it;
    EXPECT_TRUE(it == fifo.end());
}

TEST(Fifo, EqualityComparesContentNotLayout)
{
    const std::vector<unsigned char> bytes = pattern(150000, 5);
    NkFifo one_chunk;
    one_chunk.add(bytes.data(), bytes.size());
    NkFifo small_chunks;
    addInChunks(small_chunks, bytes, 333);
    // Same bytes at another offset within its segments.
    NkFifo shifted;
    const std::vector<unsigned char> junk = pattern(1000, 9);
    shifted.add(junk.data(), junk.size());
    addInChunks(shifted, bytes, 65536);
    // The content now begins at position 1000, so its first boundary falls after 64536 bytes,
    // against 65536 in one_chunk. Comparing segment by segment would not work here.
    shifted.remove(junk.size());

    EXPECT_TRUE(one_chunk == small_chunks);
    EXPECT_TRUE(small_chunks == one_chunk);
    EXPECT_TRUE(one_chunk == shifted);

    NkFifo shorter;
    // The 149999 shared bytes are equal, so only the length tells the two apart, and both operand
    // orders must notice it.
    shorter.add(bytes.data(), bytes.size() - 1);
    EXPECT_FALSE(one_chunk == shorter);
    EXPECT_FALSE(shorter == one_chunk);

    std::vector<unsigned char> changed = bytes;
    // Flips one bit in the second byte of the second segment, so a comparison that stops after the
    // first segment would miss it.
    changed[kSegment + 1] ^= 1;
    NkFifo different;
    different.add(changed.data(), changed.size());
    EXPECT_FALSE(one_chunk == different);
    EXPECT_TRUE(one_chunk != different);

    NkFifo empty_a, empty_b;
    EXPECT_TRUE(empty_a == empty_b);
}

TEST(FifoDeathTest, RemovingMoreThanHeldIsCaught)
{
    NkFifo fifo;
    const unsigned char byte = 1;
    fifo.add(&byte, 1);
    // The statement runs in a child process and the text is matched against its error output, so
    // the assertion's wording is part of this test.
    EXPECT_DEATH(fifo.remove(2), "n <= n_bytes");
}

}  // namespace
