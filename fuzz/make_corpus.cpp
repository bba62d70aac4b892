// Writes the seed corpora of the fuzzers:
//
//     vorx_fuzz_corpus <dir>
//
// replaces <dir>/fuzz_packets, <dir>/fuzz_client, <dir>/fuzz_c_interface and
// <dir>/fuzz_core.
// The packets come from the project's own builders and senders (the senders
// over a loopback connection on an address this program claims), plus the
// malformed bodies the unit tests use; the C interface's seeds are call
// scripts encoded the way that fuzzer reads its input.
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Nk/binarybuffer.h"
#include "Nk/except.h"
#include "misc/vorxconnection.h"
#include "support/bytes.h"
#include "support/loopback.h"
#include "support/testserver.h"

namespace {

using vorxtest::Body;
using vorxtest::Bytes;
using vorxtest::recordContents;
typedef VORXClass::AnimationData AnimationData;
typedef VORXClass::JointData JointData;
typedef VORXClass::Transform Transform;
typedef VORXClass::Timecode Timecode;
// Packet bodies without their size prefix; framedAll adds the framing when a stream is built from
// them.
typedef std::vector<Bytes> Bodies;

// The false it returns lets a caller report and give up in one expression, as in `return
// fail(...)` or `ok || fail(...)`.
bool fail(const std::string& what)
{
    std::fprintf(stderr, "vorx_fuzz_corpus: %s\n", what.c_str());
    return false;
}

// Creates the file or truncates an existing one. Empty bytes give an empty file and count as
// success, since fwrite then returns the 0 it is compared with.
bool writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return fail("cannot write " + path.string());
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its result matters too: buffered bytes may reach the disk only here, so a full disk can show
    // up as a failed close.
    return std::fclose(file) == 0 && ok ? true : fail("cannot write " + path.string());
}

// ------------------------------------------------------------ packets

JointData joint(const std::string& name, const char* order,
                std::vector<std::pair<const char*, int>> transforms, const std::string& parent)
{
    JointData j;
    j.name = name;
    j.parent_name = parent;
    // order must hold at least three axis letters, because three are read without a length check.
    for (int k = 0; k < 3; ++k) j.rotation_order[k] = VORXClass::charAxis(order[k]);
    // Each pair is a two-letter code and a channel index: {"tx", 0} is a translation along x on
    // channel 0. A first letter other than 't' makes a rotation, and the index is narrowed to 16
    // bits.
    for (const auto& t : transforms) {
        j.transforms.emplace_back(
            t.first[0] == 't' ? Transform::TranslationType : Transform::RotationType,
            VORXClass::charAxis(t.first[1]), static_cast<std::int16_t>(t.second));
    }
    j.base_translation = VORXClass::Vector3(0.0f, 10.5f, -2.0f);
    j.base_rotation = VORXClass::Vector3(0.0f, 90.0f, 0.0f);
    return j;
}

// Five joints, 18 channels: a root with six and four with three each.
AnimationData skeleton(std::size_t n_joints = 5)
{
    AnimationData data;
    data.joints.push_back(joint(
        "hips", "zxy", {{"tx", 0}, {"ty", 1}, {"tz", 2}, {"rz", 3}, {"rx", 4}, {"ry", 5}}, ""));
    const char* const names[] = {"spine", "neck", "head", "hand"};
    // The four joints form a chain, each the child of the one before, with spine hanging from
    // hips. Channels go on after the root's 0..5: i = 0 takes 6, 7, 8 and i = 3 takes 15, 16, 17,
    // which makes 18 in total.
    for (int i = 0; i < 4; ++i) {
        data.joints.push_back(joint(names[i], i % 2 ? "xyz" : "yxz",
                                    {{"rz", 6 + 3 * i}, {"rx", 7 + 3 * i}, {"ry", 8 + 3 * i}},
                                    i == 0 ? "hips" : names[i - 1]));
    }
    // Cuts joints off the end, so the parents of those that remain are still present. skeleton(3)
    // keeps hips, spine and neck. A count above 5 would append default-constructed joints.
    data.joints.resize(n_joints);
    // Stays 18 for a shortened skeleton as well, although the three joints of skeleton(3) use just
    // channels 0..11. The partial 'a' packet relies on this: the other channels belong to joints
    // that follow in the 'A' packet.
    data.n_channels = 18;
    return data;
}

// The body of one frame. Its values depend on both index and frame number, so frames differ from
// each other: value 3 of frame 2 is 0.5 * 3 + 2 = 3.5.
Bytes frameBody(int frame, std::size_t n_values, const Timecode& timecode)
{
    std::vector<float> values(n_values);
    for (std::size_t i = 0; i < n_values; ++i) values[i] = 0.5f * float(i) + float(frame);
    NkBinaryBuffer buffer;
    VORXConnection::putFrameData(buffer, frame, values, timecode);
    return vorxtest::bytesOf(buffer);
}

Bytes animationBody(const AnimationData& data)
{
    NkBinaryBuffer buffer;
    std::size_t n_put = 0;
    VORXConnection::putAnimationData(buffer, data, &n_put);
    return vorxtest::bytesOf(buffer);
}

// An 'A' body with the joints of data from index first on.
Bytes additionalBody(const AnimationData& data, std::size_t first)
{
    NkBinaryBuffer buffer;
    // first is this function's own copy, so anything written through its address stays here and
    // the caller's index is unaffected.
    VORXConnection::putAdditionalJoints(buffer, data, &first);
    return vorxtest::bytesOf(buffer);
}

// The bodies one of the connection's senders puts on the wire, read back by
// a connection at the other end.
class Wire
{
public:
    // Claims an address for the server; the connection itself is made by open(), which must
    // succeed before sent() is called.
    Wire() : _server(vorxtest::nextLoopbackAddress()) {}

    // Listens, connects, then accepts, on a single thread. The receiver's open() therefore has to
    // finish while the server has not yet accepted, and accept() then picks up the waiting
    // connection.
    bool open()
    {
        if (!_server.listening()) return fail("cannot listen: " + _server.error());
        if (!_receiver.open(_server.address().c_str())) {
            // The failure is reported through fail(), so the error left behind by the library is
            // cleared first.
            NkClearError();
            return fail("cannot connect to the own listener");
        }
        return _server.accept() || fail("cannot accept: " + _server.error());
    }

    // Runs one sender on the server's side and collects what arrives at the receiver. A failed
    // send or flush gives an empty result. The result carries no success flag, so the caller has
    // to compare the number of bodies with the number of packets it asked for.
    Bodies sent(const std::function<bool(VORXConnection&)>& send)
    {
        Bodies bodies;
        if (!send(_server.connection()) || !_server.flushAll()) {
            fail("a sender failed");
            return bodies;
        }
        // The end is recognised by silence: the loop stops when nothing becomes readable within
        // 100 ms. One packet is taken per pass, into a fresh buffer, and a result other than a
        // received packet ends the loop with the bodies read so far.
        while (vorxtest::waitReadable(_receiver, std::chrono::milliseconds(100))) {
            NkBinaryBuffer body;
            if (_receiver.checkForPacket(&body, true) != VORXConnection::PacketReceivedResultCode) {
                break;
            }
            bodies.push_back(vorxtest::bytesOf(body));
        }
        return bodies;
    }

private:
    // Members are destroyed in reverse order, so the receiver goes before the server it is
    // connected to.
    vorxtest::TestServer _server;
    VORXConnection _receiver;
};

// One seed. The name becomes the file name inside a corpus directory, so it must be unique within
// its corpus: a second seed of the same name would overwrite the first.
struct Named
{
    std::string name;
    Bytes bytes;
};

// Malformed bodies: each breaks one rule of its packet.
std::vector<Named> malformedBodies()
{
    // A well-formed joint record, reused below wherever the fault lies outside the record. In
    // a_total_smaller, for example, two such records follow a joint count of 2, but the closing
    // total says 1. In f_timecode_length_negative the length byte 0x80 is -128 when read as a
    // signed char.
    const Body good = Body().record(recordContents("hip", "zxy", {"tx\x01"}, "root"));
    return {
        {"a_seven_transforms",
         Body()
             .u8('a')
             .u16(3)
             .u16(1)
             .record(recordContents("a", "xyz", std::vector<std::string>(7, "rx\x01"), ""))
             .u16(1)
             .bytes},
        {"a_axis_not_xyz",
         Body().u8('a').u16(3).u16(1).record(recordContents("a", "xwz", {}, "")).bytes},
        {"a_transform_type_q",
         Body().u8('a').u16(3).u16(1).record(recordContents("a", "xyz", {"qx\x01"}, "")).bytes},
        {"a_total_smaller",
         Body().u8('a').u16(4).u16(2).raw(good.bytes).raw(good.bytes).u16(1).bytes},
        {"a_total_absent", Body().u8('a').u16(4).u16(1).raw(good.bytes).bytes},
        {"a_joint_count_huge", Body().u8('a').u16(3).u16(65535).raw(good.bytes).bytes},
        {"a_record_beyond_body", Body().u8('a').u16(3).u16(1).u16(50).str("a").bytes},
        {"a_parent_unterminated",
         [] {
             // Drops the last byte of the record, the terminator of the parent name "p", and the
             // record's length shrinks with it. The zero byte added after the record is a trap: a
             // reader that searches past the record's end would find a terminator there, while one
             // confined to the record finds none.
             Body c = recordContents("a", "xyz", {}, "p");
             c.bytes.pop_back();
             return Body().u8('a').u16(1).u16(1).record(c).u8(0).bytes;
         }()},
        {"A_joint_missing", Body().u8('A').u16(2).raw(good.bytes).bytes},
        {"f_timecode_length_2", Body().u8('f').i32(5).f32(1).u8(2).u8(1).u8(2).bytes},
        {"f_timecode_length_negative", Body().u8('f').i32(5).u8(0x80).raw({1, 2, 3, 4}).bytes},
        {"f_timecode_hours_100", Body().u8('f').i32(5).u8(4).raw({100, 0, 0, 0}).bytes},
        {"f_timecode_length_6", Body().u8('f').i32(5).u8(6).raw({1, 2, 3, 4, 9, 9}).bytes},
        {"f_frame_number_cut", Body().u8('f').raw({0, 0, 1}).bytes},
        {"f_negative_frame", Body().u8('f').i32(-3).u8(0).bytes},
        {"m_type_x", Body().u8('m').u8('x').i32(1).str("n").bytes},
        {"m_name_unterminated", Body().u8('m').u8('s').i32(1).u8('n').bytes},
        {"j_one_string", Body().u8('j').str("hand").bytes},
        {"p_two_strings", Body().u8('p').str("hips").str("colour").bytes},
        {"unknown_Z", Body().u8('Z').bytes},
    };
}

// ------------------------------------------------------------ sessions

Bytes framedAll(const Bodies& bodies)
{
    // Frames the bodies one by one and joins them in order, without the connection header; a
    // stream that needs the header gets it from the caller.
    Bytes out;
    for (const Bytes& body : bodies) {
        const Bytes f = vorxtest::framed(body);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// An option byte followed by the stream. Only the low eight bits of options survive the cast.
Bytes clientInput(unsigned options, const Bytes& stream)
{
    Bytes input{static_cast<unsigned char>(options)};
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

// ------------------------------------------------- C interface scripts

// Encodes calls the way fuzz_c_interface reads them through
// FuzzedDataProvider: strings and raw bytes from the front, integers from the
// back (the last byte first, most significant first).
class Script
{
public:
    // Reverses _back so that the integer written first ends up last, where the reader starts. With
    // "ab" in front and 1, 2 in back the input is 'a', 'b', 2, 1. The order of calls therefore
    // matters among strings and among integers, but not between the two kinds.
    Bytes bytes() const
    {
        Bytes out = _front;
        out.insert(out.end(), _back.rbegin(), _back.rend());
        return out;
    }

    // An integer in min..max, read as an integer type of type_bits bits.
    Script& in(long long value, long long min, long long max, int type_bits = 32)
    {
        // The subtraction is done in unsigned arithmetic, so it cannot overflow for wide ranges:
        // INT_MIN..INT_MAX gives 0xFFFFFFFF.
        const unsigned long long range =
            static_cast<unsigned long long>(max) - static_cast<unsigned long long>(min);
        // What is stored is the distance from min, not the value. value must lie within min..max,
        // or the reader gets another number.
        const unsigned long long v =
            static_cast<unsigned long long>(value) - static_cast<unsigned long long>(min);
        // The number of bytes follows from the range, not from the value, and must match what the
        // reader consumes: 0..2 takes one byte, 0..1000 takes two, and a range of a single value
        // takes none. type_bits caps the count.
        int n = 0;
        for (int offset = 0; offset < type_bits && (range >> offset) > 0; offset += 8) ++n;
        for (int i = n - 1; i >= 0; --i) _back.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Takes four bytes. 7 is stored as 7 - INT_MIN = 0x80000007, so the bytes read are 80, 00, 00,
    // 07.
    Script& integer(int value) { return in(value, INT_MIN, INT_MAX); }
    // Takes one byte, read as an 8-bit number whose lowest bit is the answer.
    Script& boolean(bool value) { return in(value ? 1 : 0, 0, 255, 8); }
    // 0.0f: the upper half of the range, at its start.
    Script& zero() { return boolean(true).in(0, 0, 0xFFFFFFFFLL); }
    // A text without backslashes, then the terminator.
    Script& text(const std::string& s, std::size_t max)
    {
        _front.insert(_front.end(), s.begin(), s.end());
        // A text of exactly max characters gets no terminator: the reader stops at the limit by
        // itself, and the two extra bytes would become the start of the next text. An empty text
        // is just the terminator.
        if (s.size() < max) {
            _front.push_back('\\');
            _front.push_back('\n');
        }
        return *this;
    }
    // Appends bytes without a terminator, for places where the reader takes a fixed number of
    // them, such as the four of a bad header.
    Script& raw(const std::string& s)
    {
        _front.insert(_front.end(), s.begin(), s.end());
        return *this;
    }

    // The main loop's choices.
    Script& create(int slot) { return in(slot, 0, 2); }
    // Here and in call() a second integer of 0..15 follows the slot, 0 to destroy and 1 to call,
    // whereas create() writes the slot alone. The scripts below therefore use create() just for a
    // slot that is empty at that moment; otherwise the integers after it would be read as
    // something else.
    Script& destroy(int slot) { return in(slot, 0, 2).in(0, 0, 15); }
    // Any arguments of the operation have to follow directly, in the order the fuzzer reads them.
    Script& call(int slot, int op) { return in(slot, 0, 2).in(1, 0, 15).in(op, 0, 19); }

    // The numbers are the choices 0..19 that fuzz_c_interface reads, so they must stay in step
    // with it. 4 and 16 have no name here because no script uses them.
    enum Op
    {
        Connect = 0,
        ConnectRefused = 1,
        Disconnect = 2,
        Poll = 3,
        Wait = 5,
        BeginStreaming = 6,
        EndStreaming = 7,
        StartMark = 8,
        EndMark = 9,
        JointAttached = 10,
        SetSampling = 11,
        SampleCount = 12,
        Sample = 13,
        SetCallback = 14,
        ServerSends = 15,
        ServerEnds = 17,
        ServerResets = 18,
        Behaviour = 19
    };
    // The kinds of packet, read as a number in 0..12 after ServerSends; these too must agree with
    // the fuzzer.
    enum Packet
    {
        OnLine = 0,
        OffLine = 1,
        Begin = 2,
        Retrieve = 3,
        End = 4,
        Skeleton = 5,
        Frame = 6,
        Mark = 7,
        Attach = 8,
        Property = 9,
        ZeroSize = 10,
        RawBody = 11
    };

    // Uses the same operation as packet(), but the integer after it has the range 0..7 instead of
    // 0..12. The scripts send the header once after a Connect and before the first packet of that
    // connection. A choice of 0 is followed by four raw bytes in place of the good header.
    Script& header(int slot, bool valid = true)
    {
        call(slot, ServerSends).in(valid ? 1 : 0, 0, 7);
        return valid ? *this : raw("vorq");
    }
    Script& packet(int slot, Packet kind) { return call(slot, ServerSends).in(kind, 0, 12); }
    // Two joints of three rotations each on six channels.
    Script& skeleton(int slot)
    {
        // Six channels, then two joints.
        packet(slot, Skeleton).in(6, 0, 24).in(2, 0, 4);
        for (int j = 0; j < 2; ++j) {
            text(j == 0 ? "hips" : "head", 12).text(j == 0 ? "" : "hips", 12);
            // Axis order z, x, y as the numbers 3, 1, 2, then the count of three transforms.
            in(3, 1, 3).in(1, 1, 3).in(2, 1, 3).in(3, 0, 6);
            // Axes run 3, 2, 1, and the channel is 3 * j + t: 0, 1, 2 for the first joint and 3,
            // 4, 5 for the second. The channel is read as a 16-bit type, though its range of 0..40
            // still takes one byte.
            for (int t = 0; t < 3; ++t) boolean(true).in(3 - t, 1, 3).in(3 * j + t, 0, 40, 16);
            for (int k = 0; k < 6; ++k) zero();
        }
        return *this;
    }
    Script& frame(int slot, int number, int n_values, bool timecode)
    {
        // n_values may be at most 40. Six matches the channels of skeleton().
        packet(slot, Frame).in(n_values, 0, 40);
        for (int i = 0; i < n_values; ++i) zero();
        boolean(timecode);
        // Written only when the flag is set, because the reader asks for it only then; otherwise
        // it would be taken for part of the frame number. The remainder keeps it within 0..29:
        // frame 31 gives 1.
        if (timecode) in(number % 30, 0, 29);
        // The frame number comes last and must not be negative. The range up to 2^30 takes four
        // bytes.
        return in(number, 0, 1 << 30);
    }
    Script& mark(int slot, bool start, int number, const std::string& name)
    {
        return packet(slot, Mark).boolean(start).integer(number).text(name, 32);
    }
    // The capacity is stored as its distance from -5, so -1 becomes 4 and 64 becomes 69. The float
    // after it is 0.0.
    Script& sample(int slot, int capacity)
    {
        // -5 stands for INT_MIN.
        return call(slot, Sample).in(capacity, -5, 64).zero();
    }

private:
    // In reading order already, unlike _back.
    Bytes _front;
    std::vector<unsigned char> _back;  // in the order they are read
};

// Builds one seed per block. A script has to supply exactly what the fuzzer reads: one integer too
// many or too few shifts the meaning of those that follow, so a change to the fuzzer's reads needs
// the same change here.
std::vector<Named> cInterfaceScripts()
{
    std::vector<Named> scripts;
    typedef Script S;
    {
        // Idle, then a whole session up to streaming with samples of every
        // capacity, marks both ways, and the server ending the stream.
        S s;
        // Polling, starting a stream and sampling before any connection exists.
        s.create(0).call(0, S::Poll).call(0, S::BeginStreaming).sample(0, 8);
        // The second Connect reaches a client that has already been connected.
        s.call(0, S::Connect)
            .call(0, S::Connect)
            .call(0, S::JointAttached)
            .text("a", 16)
            .text("b", 16);
        s.header(0).call(0, S::Poll).packet(0, S::OnLine).call(0, S::Poll);
        s.call(0, S::SetSampling).integer(2).skeleton(0).call(0, S::Poll);
        s.call(0, S::BeginStreaming).packet(0, S::Begin).call(0, S::Poll);
        // Frames 0 and 2 carry a timecode, 1 and 3 do not. A poll after each frame lets the client
        // take them one at a time.
        for (int f = 0; f < 4; ++f) s.frame(0, f, 6, f % 2 == 0).call(0, S::Poll);
        // The capacities cover more than the six values of a frame, none, a negative one, INT_MIN
        // (written as -5), the upper limit, and 3, which is fewer than six.
        s.sample(0, 8).sample(0, 0).sample(0, -1).sample(0, -5).sample(0, 64).sample(0, 3);
        s.call(0, S::StartMark)
            .integer(7)
            .text("take", 32)
            .mark(0, true, 7, "take")
            .call(0, S::Wait);
        s.packet(0, S::Attach).text("hand", 16).text("prop", 16).call(0, S::Poll);
        s.packet(0, S::Property)
            .text("hand", 16)
            .text("colour", 16)
            .text("red", 16)
            .call(0, S::Poll);
        s.call(0, S::EndStreaming).packet(0, S::End).call(0, S::Poll);
        // Wait and Poll run once more after the server has ended, before the client is destroyed.
        s.call(0, S::ServerEnds).call(0, S::Wait).call(0, S::Poll).destroy(0);
        scripts.push_back({"session", s.bytes()});
    }
    {
        // Two clients; callbacks that answer; one destroyed while streaming.
        S s;
        // The integer is -17: every bit set except the one worth 16.
        s.create(0).create(1).call(0, S::Behaviour).integer(int(0xFFFFFFEF));
        s.call(0, S::Connect).call(1, S::Connect).header(0).header(1);
        s.call(0, S::Poll).call(1, S::Poll).packet(0, S::OnLine).packet(1, S::OnLine);
        s.call(0, S::Poll)
            .call(1, S::Poll)
            .skeleton(0)
            .skeleton(1)
            .call(0, S::Poll)
            .call(1, S::Poll);
        s.packet(0, S::Begin).packet(1, S::Begin).call(0, S::Poll).call(1, S::Poll);
        // Client 1 is destroyed after its frame was polled and with no end packet sent; client 0
        // is polled again to show that it goes on by itself.
        s.frame(0, 1, 6, true).frame(1, 1, 6, false).call(0, S::Poll).destroy(1).call(0, S::Poll);
        // The freed slot 1 is used again by a new client, while client 0 meets a reset in Wait.
        s.create(1).call(1, S::Connect).call(0, S::ServerResets).call(0, S::Wait);
        scripts.push_back({"two_clients", s.bytes()});
    }
    {
        // A bad header, a refused connect, junk after a good header, a size
        // prefix of 0, callbacks removed mid-session.
        S s;
        s.create(0)
            .call(0, S::ConnectRefused)
            .call(0, S::Connect)
            .header(0, false)
            .call(0, S::Poll);
        // Connects anew after the bad header, so a fresh header is due before the packet with size
        // 0.
        s.call(0, S::Connect).header(0).call(0, S::Wait).packet(0, S::ZeroSize).call(0, S::Poll);
        s.packet(0, S::RawBody).text("a\x01", 64).call(0, S::Poll);
        s.call(0, S::SetCallback).in(8, 0, 9).boolean(false).frame(0, 3, 0, false).call(0, S::Poll);
        // Two packets are queued before the first of the two polls.
        s.packet(0, S::Retrieve).packet(0, S::Begin).call(0, S::Poll).call(0, S::Poll);
        // The second Disconnect finds the client already disconnected.
        s.call(0, S::Disconnect).call(0, S::Disconnect);
        scripts.push_back({"faults", s.bytes()});
    }
    {
        // A skeleton arriving while the skeleton callback is removed, frames
        // on it, then the callback back and a skeleton it sees.
        S s;
        s.create(0).call(0, S::SetCallback).in(3, 0, 9).boolean(false);
        s.call(0, S::Connect).header(0).call(0, S::Poll).skeleton(0).call(0, S::Poll);
        s.frame(0, 1, 6, true).call(0, S::Poll);
        // Frame 2 arrives when the callback is back but has not yet been given a skeleton; the
        // next skeleton and frame 3 then follow the usual order.
        s.call(0, S::SetCallback).in(3, 0, 9).boolean(true).frame(0, 2, 6, true).call(0, S::Poll);
        s.skeleton(0).call(0, S::Poll).frame(0, 3, 6, true).call(0, S::Poll);
        scripts.push_back({"unseen_skeleton", s.bytes()});
    }
    return scripts;
}

// ------------------------------------------------------------ output

bool writeCorpora(const std::filesystem::path& dir)
{
    // Everything is built before the first directory is touched, so a failing connection or sender
    // leaves the existing corpora as they were.
    Wire wire;
    if (!wire.open()) return false;

    const AnimationData full = skeleton();
    const Bodies skeleton_bodies =
        wire.sent([&](VORXConnection& c) { return c.sendAnimationData(full); });
    const Bodies marks = wire.sent([](VORXConnection& c) {
        return c.sendMarkPacket(VORXClass::StartMarkType, 7, "take 7") &&
               c.sendMarkPacket(VORXClass::EndMarkType, -1, "take 7");
    });
    const Bodies attach =
        wire.sent([](VORXConnection& c) { return c.sendJointAttachPacket("hand", "prop"); });
    const Bodies property = wire.sent(
        [](VORXConnection& c) { return c.sendJointPropertyPacket("hand", "colour", "red"); });
    // The positions matter, since the bodies are picked by index below: 0 on line, 1 begin
    // streaming, 2 end, 4 off line, 6 save, 7 frame acknowledgement. A sender inserted in the
    // middle would shift them.
    const Bodies commands = wire.sent([](VORXConnection& c) {
        return c.sendOnLinePacket() && c.sendBeginStreamingPacket() && c.sendEndPacket() &&
               c.sendBeginRetrievingPacket() && c.sendOffLinePacket() && c.sendRCommandPacket() &&
               c.sendSavePacket("take") && c.sendFrameAckPacket(12);
    });
    // sent() shows a failure or a lost packet only through its number of bodies, so the counts are
    // checked before anything is indexed.
    if (skeleton_bodies.size() != 1 || marks.size() != 2 || attach.size() != 1 ||
        property.size() != 1 || commands.size() != 8) {
        return fail("the senders did not deliver what they were asked to");
    }

    // A skeleton of five joints sent as three in an 'a' packet announcing
    // five (its total patched from 3) and two in an 'A' packet.
    Bytes partial = animationBody(skeleton(3));
    // The total is the last 16-bit number of the body, high byte first, so changing the last byte
    // turns 00 03 into 00 05. This works for totals up to 255.
    partial.back() = 5;
    // Joints 3 and 4, head and hand, which complete the five.
    const Bytes rest = additionalBody(full, 3);

    Bodies frames;
    for (int f = 0; f < 6; ++f) {
        // Even frames have a timecode and odd ones none, so frames[0] and frames[1] serve as the
        // two variants below.
        frames.push_back(frameBody(f, 18, f % 2 ? Timecode() : Timecode(10, 20, 30, f)));
    }

    // fuzz_packets: every body on its own.
    std::vector<Named> bodies = {
        {"a_skeleton", skeleton_bodies[0]},
        {"a_empty", animationBody(AnimationData())},
        {"a_partial_total_5", partial},
        {"A_two_joints", rest},
        {"f_18_timecode", frames[0]},
        {"f_18_no_timecode", frames[1]},
        {"f_3_timecode", frameBody(12, 3, Timecode(10, 20, 30, 15))},
        {"f_0", frameBody(0, 0, Timecode())},
        {"m_start", marks[0]},
        {"m_end_minus_1", marks[1]},
        {"j", attach[0]},
        {"p", property[0]},
        {"commands_1", commands[0]},
        {"commands_s", commands[6]},
        {"commands_F", commands[7]},
    };
    for (const Named& m : malformedBodies()) bodies.push_back(m);

    // fuzz_client: whole sessions, with and without the header, and the
    // streams of the fault cases.
    Bodies session{commands[0]};
    session.insert(session.end(), skeleton_bodies.begin(), skeleton_bodies.end());
    session.push_back(commands[1]);
    session.insert(session.end(), frames.begin(), frames.end());
    session.insert(session.end(),
                   {marks[0], attach[0], property[0], marks[1], commands[2], commands[4]});
    const Bytes stream = framedAll(session);
    const Bytes header{'v', 'o', 'r', 'x'};
    Bytes with_header = header;
    with_header.insert(with_header.end(), stream.begin(), stream.end());

    // The first partial and rest make up the five joints. The second round adds rest twice, so two
    // more joints arrive after the skeleton is complete: 3 + 2 + 2 against a total of 5.
    Bodies assembly{commands[0], partial, rest, commands[1], frames[0],
                    partial,     rest,    rest, frames[1]};
    // Starts with a frame, before any skeleton has been sent.
    Bodies faults{frames[0], commands[0]};
    for (const Named& m : malformedBodies()) faults.push_back(m.bytes);
    Bytes fault_stream = framedAll(faults);
    fault_stream.insert(fault_stream.begin() + 10, {0, 0});  // a size prefix of 0
    Bytes cut = stream;
    cut.resize(cut.size() - 3);

    const std::vector<Named> streams = {
        {"session", clientInput(0x05, stream)},
        {"session_raw_header", clientInput(0x14, with_header)},
        {"session_wait", clientInput(0x07, stream)},
        {"session_disconnect_in_hook", clientInput(0x2d, stream)},
        {"session_cut", clientInput(0x35, cut)},
        {"session_nan_step", clientInput(0x61, stream)},
        {"assembly", clientInput(0x45, framedAll(assembly))},
        {"faults", clientInput(0x01, fault_stream)},
        {"bad_header", clientInput(0x00, Bytes{'v', 'o', 'r', 'q', 0, 1, '1'})},
        {"short_header", clientInput(0x00, Bytes{'v', 'o'})},
    };

    const std::vector<Named> scripts = cInterfaceScripts();
    // Holds pointers to the vectors above, which lets streams be written twice without a copy.
    const std::pair<const char*, const std::vector<Named>*> corpora[] = {
        {"fuzz_packets", &bodies},
        {"fuzz_client", &streams},
        {"fuzz_c_interface", &scripts},
        // The same input format: an option byte, then the stream.
        {"fuzz_core", &streams}};
    for (const auto& corpus : corpora) {
        const std::filesystem::path out = dir / corpus.first;
        // Clears the whole directory, including inputs a fuzzer has added since, so that seeds
        // dropped or renamed here do not linger.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        for (const Named& n : *corpus.second) {
            if (!writeFile(out / n.name, n.bytes)) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit status 2 means wrong usage, 1 a failure already reported on stderr, and 0 that the
    // corpora were written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorx_fuzz_corpus <corpus directory>\n");
        return 2;
    }
    return writeCorpora(argv[1]) ? 0 : 1;
}
