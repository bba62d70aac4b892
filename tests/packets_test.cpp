// The packet catalogue: the protocol's data types, golden bytes of the
// builders, every parsed packet round-tripped over loopback, the splitting of
// large skeletons, and a table of malformed bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Nk/except.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "support/testserver.h"

namespace {

using vorxtest::bitsOf;
using vorxtest::Body;
using vorxtest::Bytes;
using vorxtest::fill;
using vorxtest::floatOf;
using vorxtest::recordContents;
using vorxtest::TestServer;
typedef VORXClass::JointData JointData;
typedef VORXClass::Transform Transform;
typedef VORXClass::AnimationData AnimationData;
typedef VORXClass::Timecode Timecode;

// Field-by-field equality, floats compared bit for bit.
void expectSameVector(const VORXClass::Vector3& a, const VORXClass::Vector3& b, const char* what)
{
    // A fatal assertion leaves this helper alone, not the test that called it. The two size checks
    // therefore guard the indexing below, and a vector of another length is reported once instead
    // of being read past its end.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // Comparing bits instead of values matters in both directions: as floats, a NaN would differ
    // from its own copy, and -0.0f would pass for 0.0f although the sign was lost on the way.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bitsOf(a[i]), bitsOf(b[i])) << what << "[" << i << "]";
    }
}

// The transform counts are asserted before the loop, since b is indexed by the size of a. On a
// mismatch the function returns there, so the two base vectors of that joint are not compared; the
// caller still goes on to its next joint.
void expectSameJoint(const JointData& a, const JointData& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.parent_name, b.parent_name);
    EXPECT_EQ(a.rotation_order, b.rotation_order) << a.name;
    ASSERT_EQ(a.transforms.size(), b.transforms.size()) << a.name;
    for (std::size_t i = 0; i < a.transforms.size(); ++i) {
        EXPECT_EQ(a.transforms[i].type, b.transforms[i].type) << a.name << " transform " << i;
        EXPECT_EQ(a.transforms[i].axis, b.transforms[i].axis) << a.name << " transform " << i;
        EXPECT_EQ(a.transforms[i].channel_number, b.transforms[i].channel_number)
            << a.name << " transform " << i;
    }
    expectSameVector(a.base_translation, b.base_translation, "base_translation");
    expectSameVector(a.base_rotation, b.base_rotation, "base_rotation");
}

// Joints are compared by position, so a changed order fails as well as changed contents. The count
// is asserted first because the loop indexes b by the size of a.
void expectSameSkeleton(const AnimationData& a, const AnimationData& b)
{
    EXPECT_EQ(a.n_channels, b.n_channels);
    ASSERT_EQ(a.joints.size(), b.joints.size());
    for (std::size_t i = 0; i < a.joints.size(); ++i) {
        expectSameJoint(a.joints[i], b.joints[i]);
    }
}

// A joint with every field set, so that a field lost on the way shows.
JointData sampleJoint(int i, std::size_t name_length = 8)
{
    // For i = 12 and the default length the name is "j12nnnnnnnn" and the parent "j11". The parent
    // leaves out the padding and so does not equal the name of joint 11; that is enough here,
    // where names are only carried and compared. Joint 0 has an empty parent.
    JointData j;
    j.name = "j" + std::to_string(i) + std::string(name_length, 'n');
    j.parent_name = i == 0 ? "" : "j" + std::to_string(i - 1);
    j.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
    // Channels follow the index, 3i and 3i + 1, so joints swapped or shifted in transit show up.
    // They are cast to 16 bits, which keeps them non-negative, as sending requires, while i stays
    // below about 10922.
    j.transforms.emplace_back(Transform::TranslationType, VORXClass::XAxis,
                              static_cast<std::int16_t>(3 * i));
    j.transforms.emplace_back(Transform::RotationType, VORXClass::ZAxis,
                              static_cast<std::int16_t>(3 * i + 1));
    // These values catch a conversion on the way: a negative zero, a quiet NaN whose payload
    // carries the joint's index (0x7FC00003 for joint 3), and below 1e-38f, which is subnormal.
    // They are usable only because expectSameVector compares bits.
    j.base_translation = VORXClass::Vector3(1.5f * i, -0.0f, floatOf(0x7FC00000u + i));
    j.base_rotation = VORXClass::Vector3(-2.0f, 1e-38f, 3.25f * i);
    return j;
}

// ------------------------------------------------------------- data model

TEST(DataModel, TimecodeValidity)
{
    // The upper limits are inclusive: 99 hours, 59 minutes, 59 seconds, 29 frames. Each refused
    // row breaks a single field, by one above its limit or by -1, so a check missing for one field
    // cannot hide behind another.
    EXPECT_TRUE(Timecode::isValid(99, 59, 59, 29));
    EXPECT_TRUE(Timecode::isValid(0, 0, 0, 0));
    const int invalid[][4] = {{100, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 30},
                              {-1, 0, 0, 0},  {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
    for (const auto& t : invalid) {
        EXPECT_FALSE(Timecode::isValid(t[0], t[1], t[2], t[3]))
            << t[0] << ":" << t[1] << ":" << t[2] << ":" << t[3];
    }
}

TEST(DataModel, TimecodeNullAndSet)
{
    Timecode t;
    // A default timecode is null and every field reads 255, which is outside every valid range.
    // Midnight, 0:0:0:0, is a real time and must not be taken for null, so set() with zeros has to
    // end the null state.
    EXPECT_TRUE(t.isNull());
    EXPECT_EQ(t.hours(), 255);
    EXPECT_EQ(t.minutes(), 255);
    EXPECT_EQ(t.seconds(), 255);
    EXPECT_EQ(t.frames(), 255);
    t.set(0, 0, 0, 0);
    EXPECT_FALSE(t.isNull());
    const Timecode u(10, 20, 30, 15);
    EXPECT_EQ(u.hours(), 10);
    EXPECT_EQ(u.minutes(), 20);
    EXPECT_EQ(u.seconds(), 30);
    EXPECT_EQ(u.frames(), 15);
    t.setNull();
    EXPECT_TRUE(t.isNull());
}

TEST(DataModel, Defaults)
{
    const JointData j;
    // Axis(0) marks an axis that was never set. It is not a sendable value:
    // UnsendableSkeletonSendsNothing expects a skeleton holding it to be refused, so a joint left
    // at its defaults cannot be sent.
    EXPECT_EQ(j.rotation_order[0], VORXClass::Axis(0));
    EXPECT_EQ(j.rotation_order[1], VORXClass::Axis(0));
    EXPECT_EQ(j.rotation_order[2], VORXClass::Axis(0));
    EXPECT_TRUE(j.transforms.empty());
    EXPECT_EQ(j.base_translation, (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(j.base_rotation, (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(j.name.empty());
    EXPECT_TRUE(j.parent_name.empty());

    AnimationData data;
    // Both members are given non-empty values first, since clear() has to reset the channel count
    // as well as the joints.
    data.joints.resize(2);
    data.n_channels = 5;
    data.clear();
    EXPECT_TRUE(data.joints.empty());
    EXPECT_EQ(data.n_channels, 0);

    const VORXClass::Mark mark;
    EXPECT_EQ(mark.type, VORXClass::MarkType(0));
    EXPECT_EQ(mark.number, 0);
    EXPECT_TRUE(mark.name.empty());
}

TEST(DataModel, AxisCharacters)
{
    // Only the lower-case letters are axes. The parser cases below depend on this: a rotation
    // order of "xYz" is refused, not folded to lower case.
    EXPECT_EQ(VORXClass::axisChar(VORXClass::charAxis('y')), 'y');
    EXPECT_EQ(VORXClass::charAxis('x'), VORXClass::XAxis);
    EXPECT_EQ(VORXClass::charAxis('z'), VORXClass::ZAxis);
    EXPECT_EQ(VORXClass::axisChar(VORXClass::XAxis), 'x');
    EXPECT_FALSE(VORXClass::isAxisChar('X'));
    EXPECT_FALSE(VORXClass::isAxisChar('\0'));
}

// ----------------------------------------------------------- golden bytes

TEST(Building, JointRecordLayout)
{
    JointData j;
    j.name = "abc";
    j.parent_name = "root";
    j.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
    j.base_translation = VORXClass::Vector3(1.0f, 0.0f, 0.0f);
    // The size leaves out the record's own length field: name 3 + 1, rotation order 3, transform
    // count 2, six floats 24, parent 4 + 1, together 38. Without names and transforms it is 31,
    // the constant used in the size tests further on.
    EXPECT_EQ(VORXConnection::_jointDataSize(j), 38u);

    // The buffer is 2 bytes for the length plus the 38 of the contents. _putJointData moves the
    // cursor as it writes, so a cursor exactly at the end shows that the writer and _jointDataSize
    // agree.
    NkBinaryBuffer buffer(40);
    unsigned char* iter = buffer.begin();
    _putJointData(buffer, &iter, j);
    EXPECT_EQ(iter, buffer.end());
    const Bytes expected = Body()
                               .u16(38)
                               .str("abc")
                               .u8('z')
                               .u8('x')
                               .u8('y')
                               .u16(0)
                               .raw({0x3F, 0x80, 0, 0})
                               .raw(Bytes(20, 0))
                               .str("root")
                               .bytes;
    // Numbers are big-endian, so 1.0f is 3F 80 00 00, and the 20 zero bytes are the other five
    // floats. The leading 38 does not count its own two bytes.
    EXPECT_EQ(vorxtest::bytesOf(buffer), expected);

    // Each transform adds four bytes: type, axis, 16-bit channel.
    j.transforms.emplace_back(Transform::RotationType, VORXClass::YAxis, 258);
    j.transforms.emplace_back(Transform::TranslationType, VORXClass::ZAxis, 0);
    // Two transforms raise the size from 38 to 46, and the buffer below needs 48 with the length
    // field.
    EXPECT_EQ(VORXConnection::_jointDataSize(j), 46u);
    NkBinaryBuffer with(48);
    iter = with.begin();
    _putJointData(with, &iter, j);
    ASSERT_EQ(iter, with.end());
    // The transforms start after length 2, name 4 and rotation order 3, at offset 9, and the slice
    // takes the count and two transforms, 2 + 2 * 4 = 10 bytes. Channel 258 is 0x0102 and comes
    // out as 1, 2, which fixes the byte order; a channel such as 0 would not.
    const Bytes tail(with.begin() + 9, with.begin() + 19);
    EXPECT_EQ(tail, (Bytes{0, 2, 'r', 'y', 1, 2, 't', 'z', 0, 0}));
}

TEST(Building, FrameLayout)
{
    const std::vector<float> values = {1.0f, -2.0f, 0.5f};
    NkBinaryBuffer timed;
    // The body is type 1, frame number 4, three floats 12, then a length byte of 4 and the four
    // timecode fields: 22 bytes. The number of floats is not written anywhere, so a reader has to
    // know it beforehand.
    VORXConnection::putFrameData(timed, 258, values, Timecode(10, 20, 30, 15));
    EXPECT_EQ(vorxtest::bytesOf(timed), Body()
                                            .u8(0x66)
                                            .i32(258)
                                            .f32(1.0f)
                                            .f32(-2.0f)
                                            .f32(0.5f)
                                            .raw({0x04, 0x0A, 0x14, 0x1E, 0x0F})
                                            .bytes);
    EXPECT_EQ(timed.size(), 22);

    NkBinaryBuffer plain;
    VORXConnection::putFrameData(plain, 258, values, Timecode());
    // A null timecode shrinks to a single zero length byte: 1 + 4 + 12 + 1 = 18. The 17 bytes
    // before it must be the same as in the timed frame.
    EXPECT_EQ(plain.size(), 18);
    EXPECT_EQ(plain.begin()[17], 0x00);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 17, timed.begin()));
}

TEST(Building, SplitsGreedilyAtThePacketLimit)
{
    // 7 + 65528 = 65535 fits exactly; one byte more does not.
    JointData exact;
    // The name is 65495 long, so the contents are 65495 + 31 = 65526 and the whole record with its
    // length field is 65528.
    exact.name = std::string(65528 - 2 - 31, 'e');
    ASSERT_EQ(VORXConnection::_jointDataSize(exact) + 2, 65528u);
    JointData over = exact;
    over.name += 'o';
    std::vector<JointData> joints = {exact, over};
    // The first argument is the size of the packet's header: 7 for 'a' (type, channel count, joint
    // count, total) and 3 for 'A' (type, joint count). The larger joint takes 65529 bytes: 7 +
    // 65529 = 65536 is one too many, while 3 + 65529 = 65532 fits. An empty range gives 0.
    EXPECT_EQ(VORXConnection::_nJointsThatCanFitInPacket(7, joints.begin(), joints.begin() + 1),
              1u);
    EXPECT_EQ(VORXConnection::_nJointsThatCanFitInPacket(7, joints.begin() + 1, joints.end()), 0u);
    EXPECT_EQ(VORXConnection::_nJointsThatCanFitInPacket(3, joints.begin() + 1, joints.end()), 1u);
    EXPECT_EQ(VORXConnection::_nJointsThatCanFitInPacket(7, joints.end(), joints.end()), 0u);
    // The overload for a range counts the two length bytes of each record, whereas the one for a
    // single joint does not. Mixing them up shifts every limit by two bytes per joint.
    // _animationDataSize adds the 7-byte header on top.
    EXPECT_EQ(VORXConnection::_jointDataSize(joints.begin(), joints.end()), 65528u + 65529u);
    EXPECT_EQ(VORXConnection::_animationDataSize(joints.begin(), joints.begin() + 1), 65535u);
}

// ------------------------------------------------------ over the network

class Packets : public ::testing::Test
{
protected:
    Packets() : server(vorxtest::nextLoopbackAddress()) {}

    // The order is fixed: the server must be listening before the client opens, and accept() picks
    // up the connection that open() started. A fatal failure here makes googletest skip the test
    // body, so tests can rely on a live connection.
    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_TRUE(client.open(server.address().c_str()));
        ASSERT_TRUE(server.accept()) << server.error();
    }

    // The Nk error state outlives a test, so it is checked and then cleared here; otherwise an
    // error left by one test would be reported against the next one.
    void TearDown() override
    {
        EXPECT_FALSE(NkErrorOccurred());
        NkClearError();
    }

    // The next packet the client receives, its cursor past the type byte.
    ::testing::AssertionResult receive(NkBinaryBuffer* body, const unsigned char** iter, char type)
    {
        // Sending may leave bytes queued in the server, so they are pushed out before the client
        // waits for them; without this the wait could end with the packet still on the sending
        // side.
        if (!server.flushAll()) {
            return ::testing::AssertionFailure() << "server could not send";
        }
        if (!vorxtest::waitReadable(client)) {
            return ::testing::AssertionFailure() << "nothing arrived";
        }
        const VORXConnection::ResultCode result = client.checkForPacket(body, true);
        if (result != VORXConnection::PacketReceivedResultCode) {
            return ::testing::AssertionFailure() << "result " << result;
        }
        *iter = body->begin();
        // getChar moves the cursor past the type byte, which is where the parsers of
        // VORXConnection expect it. The cursor points into body, so the caller must keep body
        // alive and unchanged for as long as it parses.
        char got = 0;
        if (!body->getChar(iter, &got) || got != type) {
            return ::testing::AssertionFailure() << "type " << got << " instead of " << type;
        }
        return ::testing::AssertionSuccess();
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    TestServer server;
    VORXConnection client;
};

TEST_F(Packets, FrameRoundTrip)
{
    // The first value is a signalling NaN, with bit 22 clear, and arithmetic on it could set that
    // bit; the second is a negative quiet NaN, the last the smallest subnormal. All must arrive
    // with their bits unchanged.
    const std::vector<float> values = {floatOf(0x7FA00001u), floatOf(0xFFC0DEADu), -0.0f, 1e30f,
                                       floatOf(0x00000001u)};
    ASSERT_TRUE(server.connection().sendFramePacket(123456, values, Timecode(23, 59, 58, 29)));
    ASSERT_TRUE(server.connection().sendFramePacket(0, values, Timecode()));
    for (int k = 0; k < 2; ++k) {
        NkBinaryBuffer body;
        const unsigned char* iter = nullptr;
        ASSERT_TRUE(receive(&body, &iter, 'f'));
        // The outputs start with values that were not sent. In the second round the timecode is
        // null only if getFrame resets it, because it starts as 1:1:1:1. The 5 tells the parser
        // how many floats to read, since the packet does not say.
        int frame = -1;
        std::vector<float> got;
        Timecode timecode(1, 1, 1, 1);
        ASSERT_TRUE(VORXConnection::getFrame(body, &iter, &frame, &got, 5, &timecode));
        EXPECT_EQ(frame, k == 0 ? 123456 : 0);
        ASSERT_EQ(got.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(bitsOf(got[i]), bitsOf(values[i])) << i;
        }
        if (k == 0) {
            EXPECT_EQ(timecode.hours(), 23);
            EXPECT_EQ(timecode.minutes(), 59);
            EXPECT_EQ(timecode.seconds(), 58);
            EXPECT_EQ(timecode.frames(), 29);
        } else {
            EXPECT_TRUE(timecode.isNull());
        }
    }
}

TEST_F(Packets, MarkRoundTripAndLayout)
{
    // Number -1 shows that the field is signed, 70000 that it is wider than 16 bits, and the empty
    // name that a string without characters still takes its terminating zero.
    ASSERT_TRUE(client.sendMarkPacket(VORXClass::StartMarkType, -1, "take 1"));
    ASSERT_TRUE(client.sendMarkPacket(VORXClass::EndMarkType, 70000, ""));
    // readPacket returns the body without the two-byte packet length, so the expected bytes begin
    // with the type 'm'. The second byte is the kind of mark, 's' for start and 'e' for end.
    EXPECT_EQ(server.readPacket(),
              Body().u8('m').u8('s').raw({0xFF, 0xFF, 0xFF, 0xFF}).str("take 1").bytes);
    EXPECT_EQ(server.readPacket(), Body().u8('m').u8('e').i32(70000).str("").bytes);

    ASSERT_TRUE(server.connection().sendMarkPacket(VORXClass::EndMarkType, -1, "take 1"));
    NkBinaryBuffer body;
    const unsigned char* iter = nullptr;
    ASSERT_TRUE(receive(&body, &iter, 'm'));
    VORXClass::Mark mark;
    ASSERT_TRUE(VORXConnection::getMarkData(body, &iter, &mark));
    EXPECT_EQ(mark.type, VORXClass::EndMarkType);
    EXPECT_EQ(mark.number, -1);
    EXPECT_EQ(mark.name, "take 1");
}

TEST_F(Packets, JointAttachAndPropertyRoundTrip)
{
    ASSERT_TRUE(server.connection().sendJointAttachPacket("hand", ""));
    ASSERT_TRUE(server.connection().sendJointPropertyPacket("hips", "colour", "dark red"));
    {
        NkBinaryBuffer body;
        const unsigned char* iter = nullptr;
        ASSERT_TRUE(receive(&body, &iter, 'j'));
        EXPECT_EQ(vorxtest::bytesOf(body), Body().u8('j').str("hand").str("").bytes);
        // Both strings start as "x" because the second one is sent empty; an output that began
        // empty would pass even if the parser never wrote it.
        std::string first = "x", second = "x";
        ASSERT_TRUE(VORXConnection::getJointAttachData(body, &iter, &first, &second));
        EXPECT_EQ(first, "hand");
        EXPECT_EQ(second, "");
    }
    {
        NkBinaryBuffer body;
        const unsigned char* iter = nullptr;
        ASSERT_TRUE(receive(&body, &iter, 'p'));
        EXPECT_EQ(vorxtest::bytesOf(body),
                  Body().u8('p').str("hips").str("colour").str("dark red").bytes);
        VORXClass::JointPropertyValue value;
        ASSERT_TRUE(VORXConnection::getJointPropertyValueData(body, &iter, &value));
        EXPECT_EQ(value.joint_name, "hips");
        EXPECT_EQ(value.property_name, "colour");
        EXPECT_EQ(value.value, "dark red");
    }
}

// The packets without a parser, checked byte for byte as they arrive.
TEST_F(Packets, UnparsedPacketsArriveByteForByte)
{
    VORXConnection& c = client;
    ASSERT_TRUE(c.sendBeginStreamingPacket());
    ASSERT_TRUE(c.sendBeginRetrievingPacket());
    ASSERT_TRUE(c.sendEndPacket());
    ASSERT_TRUE(c.sendOnLinePacket());
    ASSERT_TRUE(c.sendOffLinePacket());
    ASSERT_TRUE(c.sendRCommandPacket());
    ASSERT_TRUE(c.sendSavePacket("session 2"));
    ASSERT_TRUE(c.sendFrameAckPacket(-2));
    // The expected bytes are the raw stream, so each packet shows its length first. Saving takes
    // 11: the type, nine characters and a zero. The acknowledgement takes 5: the type and -2 as FF
    // FF FF FE.
    const Bytes expected =
        Body()
            .raw({0, 1, 'b', 0, 1, 'r', 0, 1, 'e', 0, 1, '1', 0, 1, '0', 0, 1, 'R'})
            .u16(11)
            .u8('s')
            .str("session 2")
            .raw({0, 5, 'F', 0xFF, 0xFF, 0xFF, 0xFE})
            .bytes;
    // readRaw takes exactly as many bytes as expected, so a surplus byte would go unseen here;
    // nothingArrives covers that case.
    EXPECT_EQ(server.readRaw(expected.size()), expected);
    EXPECT_TRUE(server.nothingArrives());
}

// Reads a whole skeleton as sent by sendAnimationData, checking that each
// packet was filled as far as whole joints fit.
void receiveSkeleton(VORXConnection& client, const AnimationData& sent, AnimationData* received,
                     std::size_t* n_packets)
{
    *n_packets = 0;
    // The first packet sets total, and the loop then runs until that many joints have arrived. The
    // received skeleton must be empty on entry: getAnimationData drops old joints, so leftovers
    // counted in "before" would make n wrong. Callers flush the sender first, as nothing is
    // flushed here.
    std::size_t total = 0;
    std::size_t first_joint = 0;
    do {
        NkBinaryBuffer body;
        ASSERT_TRUE(vorxtest::waitReadable(client));
        ASSERT_EQ(client.checkForPacket(&body, true), VORXConnection::PacketReceivedResultCode);
        const unsigned char* iter = body.begin();
        char type = 0;
        ASSERT_TRUE(body.getChar(&iter, &type));
        const std::size_t before = received->joints.size();
        if (*n_packets == 0) {
            ASSERT_EQ(type, 'a');
            ASSERT_TRUE(VORXConnection::getAnimationData(body, &iter, received, &total));
            EXPECT_EQ(total, sent.joints.size());
        } else {
            ASSERT_EQ(type, 'A');
            ASSERT_TRUE(VORXConnection::getAdditionalJoints(body, &iter, received));
        }
        const std::size_t n = received->joints.size() - before;
        // A packet without joints would never bring the loop closer to its end, so it stops the
        // helper at once; the limit of 100 packets is a second stop. It also means that this
        // helper cannot be used for an empty skeleton.
        ASSERT_GT(n, 0u);
        EXPECT_EQ(iter, body.end());
        // The packet's share is matched to the same stretch of the sent joints, so the body size
        // can be computed from what was sent: a header of 7 or 3 plus the records with their
        // length fields.
        const auto begin = sent.joints.begin() + static_cast<std::ptrdiff_t>(first_joint);
        const auto end = begin + static_cast<std::ptrdiff_t>(n);
        const std::size_t header = *n_packets == 0 ? 7 : 3;
        EXPECT_EQ(static_cast<std::size_t>(body.size()),
                  header + VORXConnection::_jointDataSize(begin, end));
        // Unless this was the last packet, the next joint with its two length bytes must overflow
        // 65535. This catches a sender that splits too early, which the round trip alone would
        // accept.
        if (end != sent.joints.end()) {
            EXPECT_GT(body.size() + VORXConnection::_jointDataSize(*end) + 2, 65535u)
                << "packet " << *n_packets << " had room for another joint";
        }
        first_joint += n;
        ++*n_packets;
    } while (received->joints.size() < total && *n_packets < 100);
}

TEST_F(Packets, LargeSkeletonIsSplitAndParsesBackEqual)
{
    AnimationData sent;
    sent.n_channels = 3 * 700;
    // The loop stops at the first joint that brings the records to 70000 bytes or more. That is
    // over the 65528 one 'a' packet can carry and far below two packets, hence exactly two. Name
    // lengths vary between joints, so the split does not fall on a multiple of one record size.
    std::size_t bytes = 0;
    for (int i = 0; bytes < 70000; ++i) {
        sent.joints.push_back(sampleJoint(i, 40 + i % 17));
        bytes += VORXConnection::_jointDataSize(sent.joints.back()) + 2;
    }
    ASSERT_TRUE(server.connection().sendAnimationData(sent));
    ASSERT_TRUE(server.flushAll());

    AnimationData received;
    std::size_t n_packets = 0;
    receiveSkeleton(client, sent, &received, &n_packets);
    EXPECT_EQ(n_packets, 2u);
    expectSameSkeleton(received, sent);
}

TEST_F(Packets, SmallSkeletonIsOneAnimationPacket)
{
    AnimationData sent;
    sent.n_channels = 6;
    sent.joints = {sampleJoint(0), sampleJoint(1), sampleJoint(2)};
    // 32767 is the largest channel a signed 16-bit number holds, and it must still be sent and
    // come back positive.
    sent.joints[2].transforms.back().channel_number = 32767;
    ASSERT_TRUE(server.connection().sendAnimationData(sent));
    ASSERT_TRUE(server.flushAll());

    NkBinaryBuffer packet;
    ASSERT_TRUE(vorxtest::waitReadable(client));
    ASSERT_EQ(client.checkForPacket(&packet, true), VORXConnection::PacketReceivedResultCode);
    ASSERT_GE(packet.size(), 5);
    // Type, channel count, joints in this packet ... total joints.
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 5), (Bytes{'a', 0, 6, 0, 3}));
    EXPECT_EQ(packet.end()[-2], 0);
    EXPECT_EQ(packet.end()[-1], 3);
    // The packet was fetched without the fixture's receive(), so the type byte has to be skipped
    // by hand before parsing.
    const unsigned char* iter = packet.begin() + 1;
    AnimationData received;
    std::size_t total = 0;
    ASSERT_TRUE(VORXConnection::getAnimationData(packet, &iter, &received, &total));
    EXPECT_EQ(total, 3u);
    expectSameSkeleton(received, sent);
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::NoPacketResultCode);
}

TEST_F(Packets, EmptySkeletonIsOneAnimationPacket)
{
    AnimationData sent;
    sent.n_channels = 0;
    ASSERT_TRUE(server.connection().sendAnimationData(sent));
    // Even without joints a packet goes out, made of the 7-byte header alone, so the receiver
    // learns that the skeleton is empty. framed() puts the two length bytes in front; the packet
    // the client hands over no longer has them.
    const Bytes expected = {0, 7, 'a', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(vorxtest::framed({'a', 0, 0, 0, 0, 0, 0}), expected);
    ASSERT_TRUE(server.flushAll());
    NkBinaryBuffer packet;
    ASSERT_TRUE(vorxtest::waitReadable(client));
    ASSERT_EQ(client.checkForPacket(&packet, true), VORXConnection::PacketReceivedResultCode);
    EXPECT_EQ(vorxtest::bytesOf(packet), (Bytes{'a', 0, 0, 0, 0, 0, 0}));
}

// A skeleton that cannot travel is refused whole, before its first packet.
TEST_F(Packets, UnsendableSkeletonSendsNothing)
{
    // Every case starts from a sendable skeleton of two joints. Five of the changes touch the
    // second joint only, so a sender that wrote joint by joint would already have let the first
    // one out.
    const auto with = [](std::function<void(AnimationData&)> change) {
        AnimationData data;
        data.n_channels = 6;
        data.joints = {sampleJoint(0), sampleJoint(1)};
        change(data);
        return data;
    };
    // Each case breaks one rule: a record too large for any packet, a negative channel, seven
    // transforms where six are allowed, an unset axis, an undefined transform type, and a channel
    // count that needs 17 bits.
    const AnimationData cases[] = {
        with([](AnimationData& d) { d.joints[1].name = std::string(65535, 'n'); }),
        with([](AnimationData& d) { d.joints[1].transforms.back().channel_number = -1; }),
        with([](AnimationData& d) {
            const Transform t = d.joints[1].transforms[0];
            d.joints[1].transforms.resize(7, t);
        }),
        with([](AnimationData& d) { d.joints[1].rotation_order[2] = VORXClass::Axis(0); }),
        with([](AnimationData& d) { d.joints[1].transforms[0].type = Transform::UndefinedType; }),
        with([](AnimationData& d) { d.n_channels = 65536; }),
    };
    for (const AnimationData& data : cases) {
        EXPECT_FALSE(server.connection().sendAnimationData(data));
        EXPECT_FALSE(server.connection().lastSendError().empty());
    }
    // A refusal concerns the data, not the connection, so the connection stays open and the same
    // one carries the largest joint below.
    EXPECT_TRUE(server.connection().isOpen());
    NkBinaryBuffer none;
    EXPECT_EQ(client.checkForPacket(&none, false), VORXConnection::NoPacketResultCode);

    // The largest joint that still travels: alone in an 'A' packet of 65535.
    AnimationData largest = with([](AnimationData& d) {
        d.joints[1].transforms.clear();
        d.joints[1].parent_name.clear();
        // With transforms and parent emptied, the contents are 31 bytes plus the name of 65499, so
        // 65530, and 65532 with the length field; the 3-byte header makes 65535. Behind the 7-byte
        // header it would not fit, so the first joint travels in 'a' and this one in 'A'.
        d.joints[1].name = std::string(65535 - 3 - 2 - 31, 'n');
    });
    ASSERT_TRUE(server.connection().sendAnimationData(largest));
    ASSERT_TRUE(server.flushAll());
    AnimationData received;
    std::size_t n_packets = 0;
    receiveSkeleton(client, largest, &received, &n_packets);
    EXPECT_EQ(n_packets, 2u);
    expectSameSkeleton(received, largest);
}

TEST_F(Packets, ChannelNumbersAboveTheSignedRangeArriveNegative)
{
    // The sender refuses negative channels, so the packet is built with a valid one, patched, and
    // sent as raw bytes past that check.
    AnimationData data;
    data.n_channels = 1;
    data.joints = {sampleJoint(0)};
    NkBinaryBuffer built;
    std::size_t n = 0;
    VORXConnection::putAnimationData(built, data, &n);
    ASSERT_EQ(n, 1u);
    // Patch the first transform's channel to 65535 (record starts at 5:
    // length 2, name, order 3, count 2, then type and axis).
    const std::size_t channel = 5 + 2 + data.joints[0].name.size() + 1 + 3 + 2 + 2;
    built.begin()[channel] = 0xFF;
    built.begin()[channel + 1] = 0xFF;
    ASSERT_TRUE(server.sendPacket(vorxtest::bytesOf(built)));
    NkBinaryBuffer body;
    const unsigned char* iter = nullptr;
    ASSERT_TRUE(receive(&body, &iter, 'a'));
    AnimationData received;
    std::size_t total = 0;
    ASSERT_TRUE(VORXConnection::getAnimationData(body, &iter, &received, &total));
    ASSERT_EQ(received.joints.size(), 1u);
    // 65535 is stored in a signed 16-bit field and reads as -1. The parser accepts what the sender
    // would refuse, so code that uses received channels cannot assume they are non-negative.
    EXPECT_EQ(received.joints[0].transforms[0].channel_number, -1);
}

// -------------------------------------------------------- malformed input

struct ParseCase
{
    // It also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its group.
    const char* name;
    Bytes body;  // after the type byte
    // Runs the parser; may check its outputs.
    std::function<bool(NkBinaryBuffer&, const unsigned char**)> parse;
    bool accepted;
    // The complete text expected on stderr, not a part of it. An empty string demands that the
    // parser prints nothing, also when it refuses the body.
    std::string diagnostics;
};

// googletest finds this function through the parameter's namespace, so it has to stay next to
// ParseCase; without it a failing case would be shown as a dump of bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class Parsing : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(Parsing, ResultAndMessages)
{
    const ParseCase& c = GetParam();
    NkBinaryBuffer buffer;
    fill(buffer, c.body);
    const unsigned char* iter = buffer.begin();
    // Capturing spans the parser call alone and must be ended by GetCapturedStderr, so nothing
    // between the two may return early. The result is kept in a variable and checked afterwards.
    testing::internal::CaptureStderr();
    const bool result = c.parse(buffer, &iter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostics);
    EXPECT_EQ(result, c.accepted);
    // Malformed input is reported through the return value and stderr only; it must not leave an
    // Nk error behind.
    EXPECT_FALSE(NkErrorOccurred());
}

bool parseJoint(NkBinaryBuffer& b, const unsigned char** i)
{
    JointData joint;
    return VORXConnection::_getJointData(b, i, &joint);
}

// Parses an 'a' body and hands the outputs to check.
std::function<bool(NkBinaryBuffer&, const unsigned char**)> parseAnimation(
    std::function<void(const AnimationData&, std::size_t)> check = nullptr)
{
    return [check](NkBinaryBuffer& b, const unsigned char** i) {
        AnimationData data;
        // The leftover joints and the odd total let the checks tell a value the parser wrote from
        // one it never touched: "no_joints_starts_empty" passes only if the four old joints are
        // removed.
        data.joints.resize(4);  // left over from an earlier parse
        std::size_t total = 12345;
        const bool ok = VORXConnection::getAnimationData(b, i, &data, &total);
        // The check runs whether or not parsing succeeded, so a case can also examine what a
        // failed parse leaves behind, as "joint_count_huge" does. Without a check the function is
        // empty and is skipped.
        if (check) {
            check(data, total);
        }
        return ok;
    };
}

std::function<bool(NkBinaryBuffer&, const unsigned char**)> parseFrame(
    int n_channels,
    std::function<void(int, const std::vector<float>&, const Timecode&)> check = nullptr)
{
    return [n_channels, check](NkBinaryBuffer& b, const unsigned char** i) {
        // Frame -7 and a non-null timecode are starting marks. "frame_number_cut" expects the -7
        // to survive, and the cases that expect a null timecode pass only if the parser clears
        // 1:2:3:4.
        int frame = -7;
        std::vector<float> values;
        Timecode timecode(1, 2, 3, 4);
        const bool ok = VORXConnection::getFrame(b, i, &frame, &values, n_channels, &timecode);
        if (check) {
            check(frame, values, timecode);
        }
        return ok;
    };
}

// A valid record complete with its length field. The cases below append it with raw(); wrapping it
// in record() again would put a second length in front.
const Body jointOk = Body().record(recordContents("hip", "zxy", {"tx\x01"}, "root"));

// Six transforms are the most a record may hold. A missing length, name, rotation order or
// transform count is reported on stderr, while a wrong letter, a cut transform, cut floats or a
// missing parent fail silently. The empty messages in this table are therefore part of what is
// tested.
INSTANTIATE_TEST_SUITE_P(
    JointRecord, Parsing,
    ::testing::Values(
        ParseCase{"six_transforms",
                  Body().record(recordContents("a", "xyz", std::vector<std::string>(6, "rx\x01"), ""))
                      .bytes,
                  parseJoint, true, ""},
        ParseCase{"seven_transforms",
                  Body().record(recordContents("a", "xyz", std::vector<std::string>(7, "rx\x01"), ""))
                      .bytes,
                  parseJoint, false, ""},
        ParseCase{"rotation_order_not_an_axis",
                  Body().record(recordContents("a", "xwz", {}, "")).bytes, parseJoint, false, ""},
        ParseCase{"rotation_order_upper_case",
                  Body().record(recordContents("a", "xYz", {}, "")).bytes, parseJoint, false, ""},
        ParseCase{"transform_type_unknown",
                  Body().record(recordContents("a", "xyz", {"qx\x01"}, "")).bytes, parseJoint, false,
                  ""},
        ParseCase{"transform_axis_unknown",
                  Body().record(recordContents("a", "xyz", {"t?\x01"}, "")).bytes, parseJoint, false,
                  ""},
        ParseCase{"length_beyond_body", Body().u16(50).str("a").bytes, parseJoint, false,
                  "Couldn't read joint data buffer.\n"},
        ParseCase{"no_length", Body().u8(0).bytes, parseJoint, false,
                  "Couldn't read joint data buffer.\n"},
        ParseCase{"name_unterminated", Body().record(Body().raw({'a', 'b'})).bytes, parseJoint,
                  false, "Couldn't read joint name.\n"},
        ParseCase{"rotation_order_short", Body().record(Body().str("a").u8('x').u8('y')).bytes,
                  parseJoint, false, "Couldn't read rotation order.\n"},
        ParseCase{"transform_count_missing",
                  Body().record(Body().str("a").u8('x').u8('y').u8('z').u8(0)).bytes, parseJoint,
                  false, "Couldn't read transform count.\n"},
        ParseCase{"transform_cut",
                  Body().record(Body().str("a").u8('x').u8('y').u8('z').u16(1).u8('t').u8('x'))
                      .bytes,
                  parseJoint, false, ""},
        ParseCase{"floats_cut",
                  Body().record(Body().str("a").u8('x').u8('y').u8('z').u16(0).f32(1).f32(2)).bytes,
                  parseJoint, false, ""},
        ParseCase{"parent_missing",
                  [] {
                      Body c = recordContents("a", "xyz", {}, "p");
                      // Dropping "p" and its zero leaves a record that ends after the floats.
                      // record() computes the length from the shortened contents, so the refusal
                      // comes from the absent string and not from a length that disagrees.
                      c.bytes.resize(c.bytes.size() - 2);
                      return Body().record(c).bytes;
                  }(),
                  parseJoint, false, ""},
        // The record bounds the parse: bytes inside it after the parent are
        // skipped, and the cursor ends after the record, never inside it.
        ParseCase{"bytes_after_parent",
                  Body().record(recordContents("a", "xyz", {}, "p").raw({1, 2, 3})).u8('!').bytes,
                  [](NkBinaryBuffer& b, const unsigned char** i) {
                      const bool ok = parseJoint(b, i);
                      // The '!' after the record must be the next byte to read, so the cursor
                      // stands one before the end although the parser used none of the three extra
                      // bytes.
                      EXPECT_EQ(*i, b.end() - 1);
                      return ok;
                  },
                  true, ""},
        // The parent's string does not run past its record into the next
        // bytes of the body.
        ParseCase{"parent_unterminated_in_record",
                  [] {
                      Body c = recordContents("a", "xyz", {}, "p");
                      // Only the terminator is removed, and a zero is placed right after the
                      // record. A parser searching the whole body would find that zero and accept
                      // "p".
                      c.bytes.pop_back();
                      return Body().record(c).u8(0).bytes;
                  }(),
                  parseJoint, false, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The total after the records is optional: if it is absent or has only one byte, the number of
// joints in the packet stands in for it. A larger total is accepted, since more joints may follow
// in 'A' packets; a smaller one contradicts the packet and is refused.
INSTANTIATE_TEST_SUITE_P(
    AnimationPacket, Parsing,
    ::testing::Values(
        ParseCase{"total_absent", Body().u16(4).u16(1).raw(jointOk.bytes).bytes,
                  parseAnimation([](const AnimationData& d, std::size_t total) {
                      EXPECT_EQ(d.joints.size(), 1u);
                      EXPECT_EQ(d.n_channels, 4);
                      EXPECT_EQ(total, 1u);
                  }),
                  true, ""},
        ParseCase{
            "total_one_byte_only", Body().u16(4).u16(1).raw(jointOk.bytes).u8(9).bytes,
            parseAnimation([](const AnimationData&, std::size_t total) { EXPECT_EQ(total, 1u); }),
            true, ""},
        ParseCase{
            "total_larger", Body().u16(4).u16(1).raw(jointOk.bytes).u16(5).bytes,
            parseAnimation([](const AnimationData&, std::size_t total) { EXPECT_EQ(total, 5u); }),
            true, ""},
        ParseCase{"total_smaller",
                  Body().u16(4).u16(2).raw(jointOk.bytes).raw(jointOk.bytes).u16(1).bytes,
                  parseAnimation(), false, "Invalid total joints.\n"},
        ParseCase{"no_joints_starts_empty", Body().u16(0).u16(0).u16(0).bytes,
                  parseAnimation([](const AnimationData& d, std::size_t total) {
                      EXPECT_TRUE(d.joints.empty());
                      EXPECT_EQ(total, 0u);
                  }),
                  true, ""},
        ParseCase{"channel_count_missing", Body().u8(1).bytes, parseAnimation(), false,
                  "Couldn't get channel count\n"},
        ParseCase{"joint_count_missing", Body().u16(3).bytes, parseAnimation(), false,
                  "Couldn't get joint count\n"},
        ParseCase{"joint_bad", Body().u16(3).u16(1).u16(40).bytes, parseAnimation(), false,
                  "Couldn't read joint data buffer.\nCouldn't get joint data.\n"},
        // A count far beyond what the body holds costs no more than the body.
        ParseCase{"joint_count_huge", Body().u16(3).u16(65535).raw(jointOk.bytes).bytes,
                  parseAnimation([](const AnimationData& d, std::size_t) {
                      // One record is present and the second cannot be read, so at most two
                      // entries may exist, the second perhaps added before its parse failed.
                      // Sizing the list by the announced 65535 would break this bound.
                      EXPECT_LE(d.joints.size(), 2u);
                  }),
                  false, "Couldn't read joint data buffer.\nCouldn't get joint data.\n"},
        ParseCase{"seven_transforms_silent_in_record",
                  Body()
                      .u16(3)
                      .u16(1)
                      .record(recordContents("a", "xyz", std::vector<std::string>(7, "rx\x01"), ""))
                      .bytes,
                  parseAnimation(), false, "Couldn't get joint data.\n"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AdditionalJoints, Parsing,
    ::testing::Values(
        ParseCase{"appends", Body().u16(2).raw(jointOk.bytes).raw(jointOk.bytes).bytes,
                  [](NkBinaryBuffer& b, const unsigned char** i) {
                      AnimationData data;
                      // Unlike getAnimationData, this parser keeps the joints already present and
                      // adds behind them: 3 + 2 = 5. Clearing them here would lose the first
                      // packet of a split skeleton.
                      data.joints.resize(3);
                      const bool ok = VORXConnection::getAdditionalJoints(b, i, &data);
                      EXPECT_EQ(data.joints.size(), 5u);
                      EXPECT_EQ(data.joints[4].name, "hip");
                      return ok;
                  },
                  true, ""},
        ParseCase{"empty", Body().u16(0).bytes,
                  [](NkBinaryBuffer& b, const unsigned char** i) {
                      AnimationData data;
                      return VORXConnection::getAdditionalJoints(b, i, &data) &&
                             data.joints.empty();
                  },
                  true, ""},
        ParseCase{"count_missing", Body().u8(0).bytes,
                  [](NkBinaryBuffer& b, const unsigned char** i) {
                      AnimationData data;
                      return VORXConnection::getAdditionalJoints(b, i, &data);
                  },
                  false, "Couldn't get joint count\n"},
        ParseCase{"joint_missing", Body().u16(2).raw(jointOk.bytes).bytes,
                  [](NkBinaryBuffer& b, const unsigned char** i) {
                      AnimationData data;
                      return VORXConnection::getAdditionalJoints(b, i, &data);
                  },
                  false, "Couldn't read joint data buffer.\nCouldn't get joint data.\n"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A timecode that is absent, or has a field out of range, gives a null timecode and a successful
// parse. A length byte that is negative or lies between 1 and 3, or announces more bytes than
// remain, fails the whole frame. With a longer one the first four bytes count and the rest are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Frame, Parsing,
    ::testing::Values(
        ParseCase{"timecode_length_two", Body().i32(5).f32(1).u8(2).u8(1).u8(2).bytes,
                  parseFrame(1), false, ""},
        ParseCase{"timecode_length_negative", Body().i32(5).f32(1).u8(0x80).raw({1, 2, 3, 4}).bytes,
                  parseFrame(1), false, ""},
        ParseCase{"timecode_hours_100", Body().i32(5).f32(1).u8(4).raw({100, 0, 0, 0}).bytes,
                  parseFrame(1,
                             [](int frame, const std::vector<float>&, const Timecode& t) {
                                 EXPECT_EQ(frame, 5);
                                 EXPECT_TRUE(t.isNull());
                             }),
                  true, ""},
        ParseCase{"timecode_byte_negative", Body().i32(5).u8(4).raw({10, 0xFF, 0, 0}).bytes,
                  parseFrame(0, [](int, const std::vector<float>&,
                                   const Timecode& t) { EXPECT_TRUE(t.isNull()); }),
                  true, ""},
        ParseCase{"ends_after_values", Body().i32(5).f32(1).f32(2).bytes,
                  parseFrame(2,
                             [](int, const std::vector<float>& v, const Timecode& t) {
                                 EXPECT_EQ(v, (std::vector<float>{1, 2}));
                                 EXPECT_TRUE(t.isNull());
                             }),
                  true, ""},
        ParseCase{"timecode_length_six", Body().i32(5).u8(6).raw({1, 2, 3, 4, 9, 9}).bytes,
                  parseFrame(0, [](int, const std::vector<float>&,
                                   const Timecode& t) { EXPECT_EQ(t.frames(), 4); }),
                  true, ""},
        ParseCase{"timecode_cut", Body().i32(5).u8(4).raw({1, 2, 3}).bytes, parseFrame(0), false,
                  ""},
        ParseCase{"values_cut", Body().i32(-3).f32(1).raw({0, 0}).bytes,
                  parseFrame(3,
                             [](int frame, const std::vector<float>& v, const Timecode&) {
                                 // A failed parse may already have written its outputs: the frame
                                 // number is set, and the list has the requested three entries, of
                                 // which the two unread ones are zero. Callers must look at the
                                 // result before using them.
                                 EXPECT_EQ(frame, -3);
                                 EXPECT_EQ(v, (std::vector<float>{1, 0, 0}));
                             }),
                  false, ""},
        ParseCase{"frame_number_cut", Body().raw({0, 0, 1}).bytes,
                  parseFrame(1, [](int frame, const std::vector<float>&,
                                   const Timecode&) { EXPECT_EQ(frame, -7); }),
                  false, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

bool parseMarkUntouchedOnFailure(NkBinaryBuffer& b, const unsigned char** i)
{
    // A mark is all or nothing, unlike a frame. In "mark_name_missing" the type and number are
    // readable, yet neither may reach the output, so the parser can store its fields only after
    // the name has been read.
    VORXClass::Mark mark;
    mark.name = "before";
    mark.number = 9;
    const bool ok = VORXConnection::getMarkData(b, i, &mark);
    if (!ok) {
        EXPECT_EQ(mark.name, "before");
        EXPECT_EQ(mark.number, 9);
        EXPECT_EQ(mark.type, VORXClass::MarkType(0));
    }
    return ok;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Parsing,
    ::testing::Values(ParseCase{"mark_type_x", Body().u8('x').i32(1).str("n").bytes,
                                parseMarkUntouchedOnFailure, false, ""},
                      ParseCase{"mark_name_missing", Body().u8('s').i32(1).raw({'n'}).bytes,
                                parseMarkUntouchedOnFailure, false, ""},
                      ParseCase{"mark_number_cut", Body().u8('s').raw({0, 0}).bytes,
                                parseMarkUntouchedOnFailure, false, ""},
                      ParseCase{"attach_one_string", Body().str("hand").bytes,
                                [](NkBinaryBuffer& b, const unsigned char** i) {
                                    std::string first, second = "untouched";
                                    const bool ok =
                                        VORXConnection::getJointAttachData(b, i, &first, &second);
                                    // Here, in contrast to marks, strings are stored as they are
                                    // read: the first is already set when the second turns out to
                                    // be missing, and the second keeps its old value.
                                    EXPECT_EQ(first, "hand");
                                    EXPECT_EQ(second, "untouched");
                                    return ok;
                                },
                                false, ""},
                      ParseCase{"property_two_strings", Body().str("hips").str("colour").bytes,
                                [](NkBinaryBuffer& b, const unsigned char** i) {
                                    VORXClass::JointPropertyValue v;
                                    const bool ok =
                                        VORXConnection::getJointPropertyValueData(b, i, &v);
                                    // The same holds for properties: two of the three strings are
                                    // filled in although the result is false.
                                    EXPECT_EQ(v.joint_name, "hips");
                                    EXPECT_EQ(v.property_name, "colour");
                                    return ok;
                                },
                                false, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
