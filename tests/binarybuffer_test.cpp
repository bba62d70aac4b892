// NkBinaryBuffer: byte layouts of the puts, the gets' bounds, strings and
// embedded sub-buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Nk/binarybuffer.h"
#include "support/bytes.h"

namespace {

using vorxtest::bitsOf;
using vorxtest::Bytes;
using vorxtest::fill;
using vorxtest::floatOf;

// Turns a whole buffer into one Bytes value, so a single EXPECT_EQ can compare both its length and
// its content with an expected list.
Bytes contents(const NkBinaryBuffer& b)
{
    return vorxtest::bytesOf(b);
}

// One row of the layout table. size must be exactly the number of bytes that put writes, because
// the test requires the cursor to finish on the buffer's end.
struct PutCase
{
    const char* name;
    int size;
    // Takes the cursor by address because a put advances it past what it wrote.
    std::function<void(NkBinaryBuffer&, unsigned char**)> put;
    Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PutCase. Without it a failure would print the raw bytes of the struct instead of the case's
// name.
void PrintTo(const PutCase& c, std::ostream* os)
{
    *os << c.name;
}

class BinaryBufferPut : public ::testing::TestWithParam<PutCase>
{
};

TEST_P(BinaryBufferPut, WritesBigEndianBytesAndFillsTheBuffer)
{
    const PutCase& c = GetParam();
    NkBinaryBuffer b(c.size);
    unsigned char* iter = b.begin();
    c.put(b, &iter);
    // Checked apart from the bytes: a put could store the right bytes and still leave the cursor
    // short, which would make the next field overwrite them.
    EXPECT_EQ(iter, b.end());
    EXPECT_EQ(contents(b), c.expected);
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. For strings the size is the length plus one for the closing zero: "a", zero, "b"
// has length 3 and takes 4 bytes. That case passes the length explicitly, since a std::string
// built from the bare literal would stop at the first zero. putData adds no zero, so "xyz" takes
// 3.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BinaryBufferPut,
    ::testing::Values(
        PutCase{"char", 1, [](NkBinaryBuffer& b, unsigned char** i) { b.putChar(i, 'a'); }, {0x61}},
        PutCase{"ushort_max",
                2,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putUShort(i, 65535); },
                {0xFF, 0xFF}},
        PutCase{"ushort_order",
                2,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putUShort(i, 0x1234); },
                {0x12, 0x34}},
        PutCase{"int_minus_one",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putInt(i, -1); },
                {0xFF, 0xFF, 0xFF, 0xFF}},
        PutCase{"int_order",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putInt(i, 0x01020304); },
                {0x01, 0x02, 0x03, 0x04}},
        PutCase{"int_min",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putInt(i, -2147483647 - 1); },
                {0x80, 0x00, 0x00, 0x00}},
        PutCase{"uint_max",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putUInt(i, 4294967295u); },
                {0xFF, 0xFF, 0xFF, 0xFF}},
        PutCase{"float_one",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putFloat32(i, 1.0f); },
                {0x3F, 0x80, 0x00, 0x00}},
        PutCase{"float_nan_payload",
                4,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putFloat32(i, floatOf(0x7FA00001u)); },
                {0x7F, 0xA0, 0x00, 0x01}},
        PutCase{"c_string",
                3,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putString(i, "ab"); },
                {'a', 'b', 0}},
        PutCase{"empty_string",
                1,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putString(i, std::string()); },
                {0}},
        PutCase{
            "string_with_embedded_nul",
            4,
            [](NkBinaryBuffer& b, unsigned char** i) { b.putString(i, std::string("a\0b", 3)); },
            {'a', 0, 'b', 0}},
        PutCase{"data",
                3,
                [](NkBinaryBuffer& b, unsigned char** i) { b.putData(i, "xyz", 3); },
                {'x', 'y', 'z'}}),
    [](const ::testing::TestParamInfo<PutCase>& info) { return std::string(info.param.name); });

TEST(BinaryBuffer, GetsDecodeBigEndian)
{
    NkBinaryBuffer b;
    // Eighteen bytes read back to back: 2 for the unsigned short, then 4 each for the int, the
    // unsigned int, the float and the second int. The first ten are all 0xFF, so the same bits
    // must come out as 65535, -1 and 4294967295 depending on the get.
    fill(b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x80, 0x00, 0x00,
             0x80, 0x00, 0x00, 0x00});
    const unsigned char* iter = b.begin();
    int ushort = 0;
    int i = 0;
    unsigned int u = 0;
    float f = 0;
    int most_negative = 0;
    // ASSERT rather than EXPECT, because each get starts where the previous one left the cursor;
    // after one failure the later values would mean nothing.
    ASSERT_TRUE(b.getUShort(&iter, &ushort));
    ASSERT_TRUE(b.getInt(&iter, &i));
    ASSERT_TRUE(b.getUInt(&iter, &u));
    ASSERT_TRUE(b.getFloat32(&iter, &f));
    ASSERT_TRUE(b.getInt(&iter, &most_negative));
    EXPECT_EQ(ushort, 65535);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(f, 1.0f);
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating that
    // literal would give an expression of a wider type.
    EXPECT_EQ(most_negative, -2147483647 - 1);
    EXPECT_EQ(iter, b.end());
}

TEST(BinaryBuffer, FloatBitsRoundTripUnchanged)
{
    // Values that a numeric conversion or comparison could blur: two NaNs with payloads, positive
    // infinity, negative zero and the smallest subnormal, with 1.0 as the ordinary case.
    const unsigned int patterns[] = {0x7FA00001u, 0xFFC12345u, 0x7F800000u,
                                     0x80000000u, 0x00000001u, 0x3F800000u};
    for (unsigned int bits : patterns) {
        NkBinaryBuffer b(4);
        unsigned char* w = b.begin();
        b.putFloat32(&w, floatOf(bits));
        const unsigned char* r = b.begin();
        float f = 0;
        ASSERT_TRUE(b.getFloat32(&r, &f));
        // Compares bits, not floats: a NaN is unequal even to itself, and negative zero equals
        // positive zero, so a float comparison would fail on good data and miss a lost sign.
        EXPECT_EQ(bitsOf(f), bits) << std::hex << bits;
    }
}

// A get that finds fewer bytes than its field needs returns false and moves
// neither the cursor nor the output.
struct ShortCase
{
    const char* name;
    Bytes bytes;
    // Returns true when something went wrong: either the get reported success or it changed its
    // output. Each lambda presets the output to a marker value and tests it after the get, an
    // order that || guarantees.
    std::function<bool(const NkBinaryBuffer&, const unsigned char**)> get;
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.name;
}

class BinaryBufferShortRead : public ::testing::TestWithParam<ShortCase>
{
};

TEST_P(BinaryBufferShortRead, FailsWithoutMovingTheCursor)
{
    const ShortCase& c = GetParam();
    NkBinaryBuffer b;
    fill(b, c.bytes);
    const unsigned char* iter = b.begin();
    EXPECT_FALSE(c.get(b, &iter));
    // The cursor must still be at the start, so a caller can tell that nothing was consumed.
    EXPECT_EQ(iter, b.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Truncated, BinaryBufferShortRead,
    ::testing::Values(ShortCase{"byte_of_nothing",
                                {},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    unsigned char v = 7;
                                    return b.getByte(i, &v) || v != 7;
                                }},
                      ShortCase{"char_of_nothing",
                                {},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    char v = 7;
                                    return b.getChar(i, &v) || v != 7;
                                }},
                      ShortCase{"ushort_of_one",
                                {0x01},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    int v = 7;
                                    return b.getUShort(i, &v) || v != 7;
                                }},
                      ShortCase{"int_of_three",
                                {1, 2, 3},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    int v = 7;
                                    return b.getInt(i, &v) || v != 7;
                                }},
                      ShortCase{"uint_of_three",
                                {1, 2, 3},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    unsigned int v = 7;
                                    return b.getUInt(i, &v) || v != 7;
                                }},
                      ShortCase{"float_of_three",
                                {1, 2, 3},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    float v = 7;
                                    return b.getFloat32(i, &v) || v != 7;
                                }},
                      ShortCase{"data_of_four_for_five",
                                {1, 2, 3, 4},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    // Four of the five bytes are present. A get that copied what
                                    // it had before noticing the shortage would overwrite the
                                    // first 9 with 1.
                                    unsigned char v[5] = {9, 9, 9, 9, 9};
                                    return b.getData(i, v, 5) || v[0] != 9;
                                }},
                      ShortCase{"string_without_zero",
                                {'a', 'b', 'c'},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    // No zero follows before the end, so the search for one has to
                                    // stop at the buffer's bounds instead of running into the
                                    // memory behind it.
                                    std::string v = "old";
                                    return b.getString(i, &v) || v != "old";
                                }},
                      ShortCase{"string_pointer_without_zero",
                                {'a'},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    // The type of v selects the overload that hands out a pointer
                                    // into the buffer; on failure the pointer must stay null.
                                    const char* v = nullptr;
                                    return b.getString(i, &v) || v != nullptr;
                                }},
                      ShortCase{"buffer_length_cut",
                                {0x00},
                                [](const NkBinaryBuffer& b, const unsigned char** i) {
                                    // Only one byte of the two-byte length is there, so no size is
                                    // known and out must not be allocated: its begin() stays null.
                                    NkBinaryBuffer out;
                                    return b.getBuffer(i, &out) || out.begin() != nullptr;
                                }}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

TEST(BinaryBuffer, ZeroSizedBufferIsAllocatedAndEmpty)
{
    NkBinaryBuffer b(0);
    // A non-null begin() is what sets an allocated buffer of size 0 apart from a
    // default-constructed one.
    EXPECT_NE(b.begin(), nullptr);
    EXPECT_EQ(b.begin(), b.end());
    EXPECT_EQ(b.size(), 0);
    const unsigned char* iter = b.begin();
    // Left uninitialized on purpose of no read: the failing gets must not write them, and nothing
    // below looks at their values.
    unsigned char byte;
    int value;
    std::string text;
    EXPECT_FALSE(b.getByte(&iter, &byte));
    EXPECT_FALSE(b.getUShort(&iter, &value));
    EXPECT_FALSE(b.getString(&iter, &text));
    // Zero bytes are available even at the end, so this succeeds where the gets above fail.
    EXPECT_TRUE(b.getData(&iter, &byte, 0));
    EXPECT_EQ(iter, b.end());
}

TEST(BinaryBuffer, DefaultBufferIsEmptyUntilAllocated)
{
    NkBinaryBuffer b;
    EXPECT_EQ(b.begin(), nullptr);
    EXPECT_EQ(b.end(), nullptr);
    EXPECT_EQ(b.size(), 0);
    // Only the size is checked afterwards; nothing here promises what the new bytes contain.
    b.alloc(3);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.end() - b.begin(), 3);
}

TEST(BinaryBuffer, GetDataOfNothingAtEndSucceeds)
{
    NkBinaryBuffer b;
    fill(b, {1, 2});
    const unsigned char* iter = b.begin() + 2;
    // With a count of 0 a null destination is accepted and the cursor stays put. The bounds check
    // must therefore allow a request equal to what remains, here 0 of 0.
    EXPECT_TRUE(b.getData(&iter, nullptr, 0));
    EXPECT_EQ(iter, b.end());
}

TEST(BinaryBuffer, StringsAreReadInPlaceUpToTheirZero)
{
    NkBinaryBuffer b;
    // Three strings: "ab", an empty one and "c". The cursor goes from 0 to 3, then 4, then 6.
    fill(b, {'a', 'b', 0, 0, 'c', 0});
    const unsigned char* iter = b.begin();
    const char* first = nullptr;
    // Starts non-empty so that the check below proves the get really stored an empty string.
    std::string empty = "not yet";
    std::string last;
    ASSERT_TRUE(b.getString(&iter, &first));
    // The pointer overload copies nothing: the result is an address inside b and is usable only
    // while b keeps that storage.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(first), b.begin());
    EXPECT_STREQ(first, "ab");
    ASSERT_TRUE(b.getString(&iter, &empty));
    EXPECT_EQ(empty, "");
    ASSERT_TRUE(b.getString(&iter, &last));
    EXPECT_EQ(last, "c");
    EXPECT_EQ(iter, b.end());
}

// putString writes all 5 characters plus a zero, but getString stops at the first zero, so one put
// is read back as two fields. In a record with more fields, everything after such a string would
// be read one field off.
TEST(BinaryBuffer, EmbeddedZeroSplitsAStringIntoTwoFields)
{
    const std::string text("ab\0cd", 5);
    NkBinaryBuffer b(static_cast<int>(text.size()) + 1);
    unsigned char* w = b.begin();
    b.putString(&w, text);
    ASSERT_EQ(w, b.end());
    const unsigned char* r = b.begin();
    std::string first, second;
    ASSERT_TRUE(b.getString(&r, &first));
    ASSERT_TRUE(b.getString(&r, &second));
    EXPECT_EQ(first, "ab");
    EXPECT_EQ(second, "cd");
}

TEST(BinaryBuffer, GetBufferTakesALengthPrefixedRecord)
{
    NkBinaryBuffer b;
    // Holds a record of length 0, a record of length 3 and one spare byte. The cursor moves from 0
    // to 2, then past the second length and its three bytes to 7, leaving 'w' unread.
    fill(b, {0x00, 0x00, 0x00, 0x03, 'x', 'y', 'z', 'w'});
    const unsigned char* iter = b.begin();

    NkBinaryBuffer empty;
    ASSERT_TRUE(b.getBuffer(&iter, &empty));
    // An empty record still gets an allocated buffer, so null remains the sign that none was read.
    EXPECT_NE(empty.begin(), nullptr);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(iter, b.begin() + 2);

    NkBinaryBuffer record;
    ASSERT_TRUE(b.getBuffer(&iter, &record));
    EXPECT_EQ(contents(record), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(iter, b.begin() + 7);
}

// The exception to failed gets leaving everything alone: the length 5 is read and the record
// allocated to that size before the 3 remaining bytes prove too few. After a false result a caller
// must neither go on from this cursor nor use the record, whose size() is already 5.
TEST(BinaryBuffer, GetBufferCutShortStopsAfterTheLength)
{
    NkBinaryBuffer b;
    fill(b, {0x00, 0x05, 'a', 'b', 'c'});
    const unsigned char* iter = b.begin();
    NkBinaryBuffer record;
    EXPECT_FALSE(b.getBuffer(&iter, &record));
    EXPECT_EQ(iter, b.begin() + 2);
    EXPECT_EQ(record.size(), 5);
}

TEST(BinaryBuffer, StaticConversionsAreInverse)
{
    unsigned char two[2];
    NkBinaryBuffer::_setUShort(&two, 0xABCD);
    EXPECT_EQ(two[0], 0xAB);
    EXPECT_EQ(two[1], 0xCD);
    EXPECT_EQ(NkBinaryBuffer::_getUShort(&two), 0xABCD);
    unsigned char four[4];
    NkBinaryBuffer::_setInt(&four, -2);
    EXPECT_EQ(NkBinaryBuffer::_getInt(&four), -2);
    EXPECT_EQ(NkBinaryBuffer::_getUInt(&four), 0xFFFFFFFEu);
    NkBinaryBuffer::_setUInt(&four, 0x80000001u);
    // The top bit counts as -2147483648, and adding the low 1 gives -2147483647.
    EXPECT_EQ(NkBinaryBuffer::_getInt(&four), -2147483647);
}

// Writers size their buffers first, so a 16-bit value out of range is a
// programming error, not data: pin that it is caught.
TEST(BinaryBufferDeathTest, UShortOutOfRangeIsAPreconditionViolation)
{
    // Makes the child process run the test binary again from the start instead of continuing from
    // a bare fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 65536 is the first value past the range, and its low 16 bits are 0, so silent truncation
    // would look like a valid 0. The pattern is searched for in the child's error output and
    // repeats the text of the checked condition, so renaming that parameter breaks the match, and
    // a build without the check fails the test.
    EXPECT_DEATH(
        {
            NkBinaryBuffer b(2);
            unsigned char* w = b.begin();
            b.putUShort(&w, 65536);
        },
        "value <= 65535");
    // The lower bound needs its own case: -1 passes the upper check, and its low 16 bits would
    // read back as 65535.
    EXPECT_DEATH(
        {
            NkBinaryBuffer b(2);
            unsigned char* w = b.begin();
            b.putUShort(&w, -1);
        },
        "value >= 0");
}

}  // namespace
