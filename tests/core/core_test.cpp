// The core through its C ABI, as a binding drives it: byte streams in
// (whole, cut anywhere, hostile), events out; requests and their output; two
// cores side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc/vorxconnection.h"
#include "support/bytes.h"
#include "support/loopback.h"
#include "support/testserver.h"
#include "vorxadaptivesampler.h"
#include "vorxclient_c.h"
#include "vorxcore.h"

namespace {

using vorxtest::Body;
using vorxtest::Bytes;
using vorxtest::framed;

// The four bytes that open a connection. They carry no size before them, unlike a packet, so a
// stream for a core starts with them unframed and the framed packets follow directly.
const Bytes header = {'v', 'o', 'r', 'x'};

// Joins two byte strings into a new one. The left side is taken by value, so chains such as header
// + command('1') leave the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a packet whose body is its type byte alone. With the two size bytes, high byte first,
// command('1') is the three bytes 00 01 '1'.
Bytes command(char type)
{
    return framed(Body().u8(type).bytes);
}

// Two joints, "hips" (three translations, three rotations) and its child
// "chest" (three rotations), rotation order zxy.
VORXClass::AnimationData twoJoints()
{
    typedef VORXClass::Transform T;
    VORXClass::AnimationData data;
    // Must match the transforms below: the channels run 0 to 2 for the translations of hips, 3 to
    // 5 for its rotations and 6 to 8 for the rotations of chest. Frames sent for this skeleton
    // therefore carry nine values.
    data.n_channels = 9;
    data.joints.resize(2);
    VORXClass::JointData& hips = data.joints[0];
    hips.name = "hips";
    hips.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
    for (int i = 0; i < 3; ++i) {
        // Axis(i + 1) because the axes count from 1 here, while the C ABI reports them from 0. The
        // first transform reads back as type 0, axis 0, channel 0.
        hips.transforms.emplace_back(T::TranslationType, VORXClass::Axis(i + 1), std::int16_t(i));
    }
    for (int i = 0; i < 3; ++i) {
        hips.transforms.emplace_back(T::RotationType, VORXClass::Axis(i + 1), std::int16_t(3 + i));
    }
    // Three different numbers, so that swapped components show when the accessors read them back.
    // The base rotation of chest below is likewise nonzero in just one component.
    hips.base_translation = VORXClass::Vector3(1.0f, 2.0f, 3.0f);
    VORXClass::JointData& chest = data.joints[1];
    chest.name = "chest";
    chest.parent_name = "hips";
    chest.rotation_order = hips.rotation_order;
    for (int i = 0; i < 3; ++i) {
        chest.transforms.emplace_back(T::RotationType, VORXClass::Axis(i + 1), std::int16_t(6 + i));
    }
    chest.base_rotation = VORXClass::Vector3(0.0f, 90.0f, 0.0f);
    return data;
}

// The 'a' packet and the 'A' packets a skeleton travels in.
Bytes skeletonPackets(const VORXClass::AnimationData& data)
{
    NkBinaryBuffer first;
    std::size_t n_put = 0;
    // n_put comes back as the number of joints that fitted into the first packet. Each later call
    // starts from it and moves it on, which is what ends the loop. A skeleton without joints gives
    // the first packet alone.
    VORXConnection::putAnimationData(first, data, &n_put);
    Bytes out = framed(vorxtest::bytesOf(first));
    while (n_put < data.joints.size()) {
        NkBinaryBuffer more;
        VORXConnection::putAdditionalJoints(more, data, &n_put);
        out = out + framed(vorxtest::bytesOf(more));
    }
    return out;
}

// Without a timecode argument the frame carries a default one, which the core's events show as
// 255:255:255:255.
Bytes framePacket(int number, const std::vector<float>& values,
                  VORXClass::Timecode timecode = VORXClass::Timecode())
{
    NkBinaryBuffer body;
    VORXConnection::putFrameData(body, number, values, timecode);
    return framed(vorxtest::bytesOf(body));
}

// Type 's' makes a start mark and 'e' an end mark. Another letter, such as 'x', still gives a
// well-formed packet, which the malformed cases use to show that it brings no event.
Bytes markPacket(char type, int number, const std::string& name)
{
    return framed(Body().u8('m').u8(type).i32(unsigned(number)).str(name).bytes);
}

// A session of every kind of packet the server sends.
Bytes everyPacket()
{
    // The order follows a session: skeleton, on-line, streaming, frames and the rest, then the two
    // states taken back. It has to stay in step with every_packet_events, which has one entry for
    // the header and one for each packet.
    return header + skeletonPackets(twoJoints()) + command('1') + command('b') +
           framePacket(7, {1, 2, 3, 4, 5, 6, 7, 8, 9}, VORXClass::Timecode(1, 2, 3, 4)) +
           framePacket(8, {9, 8, 7, 6, 5, 4, 3, 2, 1}) + markPacket('s', 5, "take") +
           framed(Body().u8('j').str("hand").str("prop").bytes) +
           framed(Body().u8('p').str("hand").str("colour").str("red").bytes) + command('e') +
           command('0');
}

// What everyPacket() gives through Core::events(). The entry at index 1 carries the skeleton's
// size, which describe() alone does not add, so a test that takes its events without
// Core::events() replaces that entry.
const std::vector<std::string> every_packet_events = {
    "established",
    "skeleton 2 joints 9 channels",
    "on-line 1",
    "streaming 1",
    "frame 7 [1 2 3 4 5 6 7 8 9] 1:2:3:4",
    "frame 8 [9 8 7 6 5 4 3 2 1] 255:255:255:255",
    "mark start 5 take",
    "attach hand prop",
    "property hand colour red",
    "streaming 0",
    "on-line 0",
};

// One event in words, with what it carries.
std::string describe(const VorxCoreEvent& e)
{
    // The event is turned into text at once, so nothing in the result points into the core when
    // the next event is taken. Floats are written in the stream's default format, so 1.0f reads as
    // 1 and the expected lines can use whole numbers.
    std::ostringstream out;
    switch (e.type) {
        case VORX_CORE_CONNECTION_ESTABLISHED:
            out << "established";
            break;
        case VORX_CORE_CONNECTION_CLOSED:
            out << "closed";
            break;
        case VORX_CORE_ERROR:
            out << "error " << e.texts[0];
            break;
        case VORX_CORE_SKELETON_CHANGED:
            out << "skeleton";
            break;
        case VORX_CORE_ON_LINE_CHANGED:
            out << "on-line " << e.on_line;
            break;
        case VORX_CORE_STREAMING_CHANGED:
            out << "streaming " << e.streaming;
            break;
        case VORX_CORE_ATTACH_JOINT:
            out << "attach " << e.texts[0] << " " << e.texts[1];
            break;
        case VORX_CORE_JOINT_PROPERTY:
            out << "property " << e.texts[0] << " " << e.texts[1] << " " << e.texts[2];
            break;
        case VORX_CORE_FRAME:
            out << "frame " << e.number << " [";
            for (int i = 0; i < e.value_count; ++i) out << (i ? " " : "") << e.values[i];
            out << "] " << e.timecode[0] << ":" << e.timecode[1] << ":" << e.timecode[2] << ":"
                << e.timecode[3];
            break;
        case VORX_CORE_MARK:
            out << "mark " << (e.mark_type == VORX_CORE_START_MARK ? "start " : "end ") << e.number
                << " " << e.texts[0];
            break;
        default:
            // A type not listed above becomes visible text instead of stopping the test, so the
            // comparison of events fails and shows its number.
            out << "unknown " << e.type;
    }
    return out.str();
}

// A core with its diagnostics collected, freed with the test.
class Core
{
public:
    Core() : _core(vorx_core_create())
    {
        // The core is given this object's address as user data, and diagnose() casts it back. The
        // object must therefore stay where it is for as long as the core lives, which the deleted
        // copy operations ensure.
        vorx_core_set_diagnostic_callback(_core, &Core::diagnose, this);
    }
    ~Core() { vorx_core_destroy(_core); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Lets a Core be passed straight to the C functions. Ownership stays here: the destructor
    // frees the handle, so a test must not destroy it as well.
    operator VorxCore*() const { return _core; }

    // ASSERT_EQ leaves only this function when it fails; the calling test is marked as failed but
    // goes on. The same holds for feed().
    void open() { ASSERT_EQ(VORX_CORE_OK, vorx_core_connection_opened(_core)); }
    // The time is the arrival time in seconds that the sampler works with. Tests that do not
    // sample leave it at 0.
    void feed(const Bytes& bytes, double time = 0.0)
    {
        ASSERT_EQ(VORX_CORE_OK, vorx_core_feed(_core, bytes.data(), bytes.size(), time));
    }
    // Takes every event there is, described; a skeleton with its size.
    std::vector<std::string> events()
    {
        std::vector<std::string> out;
        VorxCoreEvent e;
        // Bounded: no stream here brings more than this many.
        for (int i = 0; i < 200000 && vorx_core_next_event(_core, &e); ++i) {
            std::string text = describe(e);
            if (e.type == VORX_CORE_SKELETON_CHANGED) {
                // The counts are asked for before the next event is taken. A stream may hold two
                // skeletons, and each event has to show the size of its own, as the C library's
                // callback does in the comparison tests.
                text += " " + std::to_string(vorx_core_joint_count(_core)) + " joints " +
                        std::to_string(vorx_core_channel_count(_core)) + " channels";
            }
            out.push_back(text);
        }
        return out;
    }
    // Feeds bytes in pieces of at most step bytes, taking the events after
    // each piece.
    std::vector<std::string> feedInPieces(const Bytes& bytes, std::size_t step)
    {
        // Step must be at least 1, or the loop would not advance. Ten bytes in steps of 4 go in as
        // 4, 4 and 2. With no bytes there is no piece, and events already waiting are not taken
        // either.
        std::vector<std::string> out;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            const std::size_t n = std::min(step, bytes.size() - at);
            // EXPECT_EQ rather than ASSERT_EQ, since the latter returns without a value and so
            // cannot be used in a function that returns one.
            EXPECT_EQ(VORX_CORE_OK, vorx_core_feed(_core, bytes.data() + at, n, 0.0));
            for (const std::string& e : events()) out.push_back(e);
        }
        return out;
    }
    Bytes output()
    {
        // Copies the queued bytes and leaves them queued; they go only through
        // vorx_core_consume_output(). The copy lets a test compare them after further calls on the
        // core. An empty queue is handled apart, as the pointer is null then.
        const void* bytes = nullptr;
        const std::size_t n = vorx_core_output(_core, &bytes);
        const unsigned char* first = static_cast<const unsigned char*>(bytes);
        return n ? Bytes(first, first + n) : Bytes();
    }

    std::vector<std::string> diagnostics;

private:
    // A static member, so that it can serve as a plain function pointer for the C interface. The
    // line is copied into a string here and does not depend on the core's buffer after the call.
    static void diagnose(void* user_data, const char* line)
    {
        static_cast<Core*>(user_data)->diagnostics.push_back(line);
    }

    VorxCore* _core;
};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CoreStream, EveryPacketGivesTheLibrariesEventsInOrder)
{
    Core core;
    core.open();
    core.feed(everyPacket());
    EXPECT_EQ(every_packet_events, core.events());
    // The stream ended with the server going off-line, yet the core is still active: on-line is a
    // state of the server, active one of the connection. Only the end reported next makes the core
    // inactive.
    EXPECT_TRUE(vorx_core_is_active(core));
    ASSERT_EQ(VORX_CORE_OK, vorx_core_connection_ended(core, VORX_CORE_END_CLOSED));
    EXPECT_EQ(std::vector<std::string>{"closed"}, core.events());
    EXPECT_FALSE(vorx_core_is_active(core));
    EXPECT_TRUE(core.diagnostics.empty());
}

TEST(CoreStream, BytesCutAnywhereGiveTheSameEvents)
{
    const Bytes stream = everyPacket();
    // Steps of 1 cut inside every multi-byte part, even between the two size bytes. The larger
    // ones let a piece hold the end of one packet together with the start of the next.
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7),
                             std::size_t(31), std::size_t(64)}) {
        Core core;
        core.open();
        EXPECT_EQ(every_packet_events, core.feedInPieces(stream, step)) << "pieces of " << step;
    }
    // Every cut into two halves.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // The cut runs from 0 up to and including the stream's size, so either half may be empty.
        // Feeding no bytes must then succeed, since feed() asserts the status.
        Core core;
        core.open();
        core.feed(Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(cut)));
        // Events are taken between the halves, so the core has to keep a half packet or half
        // header over the calls that find nothing more to hand out.
        std::vector<std::string> got = core.events();
        core.feed(Bytes(stream.begin() + std::ptrdiff_t(cut), stream.end()));
        EXPECT_EQ(every_packet_events, plus(got, core.events())) << "cut at " << cut;
    }
}

TEST(CoreStream, APacketNotYetWholeGivesNothingUntilItsRest)
{
    Core core;
    core.open();
    const Bytes frame = framePacket(3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    core.feed(header + skeletonPackets(twoJoints()) + Bytes(frame.begin(), frame.end() - 1));
    // The two are the connection and the skeleton. The frame lacks its last byte, so asking again
    // on the next line must give nothing.
    EXPECT_EQ(2u, core.events().size());
    EXPECT_TRUE(core.events().empty());
    core.feed(Bytes(frame.end() - 1, frame.end()));
    EXPECT_EQ(std::vector<std::string>{"frame 3 [1 2 3 4 5 6 7 8 9] 255:255:255:255"},
              core.events());
}

// A server that closes or resets in the middle of a header or packet: the
// end is reported at once, as the libraries report the socket's end, after
// the events of every whole packet.
TEST(CoreStream, AnEndInTheMiddleIsReportedWithoutWaiting)
{
    const Bytes frame = framePacket(1, std::vector<float>(7, 1.0f));  // 2 + 32 bytes
    // Before the header is complete, the way the connection ended chooses the message: after 'v',
    // 'o' a close gives an invalid header and a reset a read error. Once the header is in, both
    // ways give the same "closed", wherever in a packet the stream stopped.
    struct Case
    {
        const char* what;
        Bytes bytes;
        int how;
        std::vector<std::string> events;
    } cases[] = {
        {"nothing, closed", {}, VORX_CORE_END_CLOSED, {"error Invalid header from server."}},
        {"nothing, reset",
         {},
         VORX_CORE_END_FAILED,
         {"error Read error from server while reading header."}},
        {"half a header, closed",
         {'v', 'o'},
         VORX_CORE_END_CLOSED,
         {"error Invalid header from server."}},
        {"half a header, reset",
         {'v', 'o'},
         VORX_CORE_END_FAILED,
         {"error Read error from server while reading header."}},
        {"a wrong header",
         {'v', 'o', 'r', 'y'},
         VORX_CORE_END_CLOSED,
         {"error Invalid header from server."}},
        {"between packets, closed", header, VORX_CORE_END_CLOSED, {"established", "closed"}},
        {"one size byte, reset",
         header + Bytes{0},
         VORX_CORE_END_FAILED,
         {"established", "closed"}},
        {"16 of a frame's 34 bytes, closed",
         header + Bytes(frame.begin(), frame.begin() + 16),
         VORX_CORE_END_CLOSED,
         {"established", "closed"}},
        {"9 bytes, reset",
         header + Bytes(frame.begin(), frame.begin() + 9),
         VORX_CORE_END_FAILED,
         {"established", "closed"}},
        {"a whole packet first",
         header + command('1') + Bytes(frame.begin(), frame.begin() + 5),
         VORX_CORE_END_CLOSED,
         {"established", "on-line 1", "closed"}},
    };
    for (const Case& c : cases) {
        Core core;
        core.open();
        core.feed(c.bytes);
        ASSERT_EQ(VORX_CORE_OK, vorx_core_connection_ended(core, c.how));
        EXPECT_EQ(c.events, core.events()) << c.what;
        EXPECT_FALSE(vorx_core_is_active(core)) << c.what;
        EXPECT_FALSE(vorx_core_is_on_line(core)) << c.what;
        // After the end the core refuses bytes until a connection is opened again, even a correct
        // header.
        EXPECT_EQ(VORX_CORE_WRONG_STATE, vorx_core_feed(core, header.data(), 4, 0.0)) << c.what;
        EXPECT_STREQ("Not active.", vorx_core_message(core));
    }
}

TEST(CoreStream, MalformedPacketsGiveTheLibrariesErrorsAndDiagnostics)
{
    // Each case lists what the bad packet gives as events and, separately, as diagnostic lines.
    // The two are independent: a size of 0 gives only an error, an unknown type only a line, and a
    // mark of another type neither.
    struct Case
    {
        const char* what;
        Bytes packet;
        std::vector<std::string> events;
        std::vector<std::string> diagnostics;
    } cases[] = {
        {"a size of 0", Bytes{0, 0}, {"error Invalid packet received from server."}, {}},
        {"an unknown type", command('z'), {}, {"VORXClient: Unknown packet type: z"}},
        {"a frame without its number",
         framed(Body().u8('f').u8(0).bytes),
         {},
         {"Invalid frame packet"}},
        {"a skeleton without its channel count",
         framed(Body().u8('a').u8(0).bytes),
         {"error Invalid animation data packet."},
         {"Couldn't get channel count"}},
        {"joints without their count",
         framed(Body().u8('A').bytes),
         {"error Invalid additional joints packet."},
         {"Couldn't get joint count"}},
        {"a joint attach without its second joint",
         framed(Body().u8('j').str("a").bytes),
         {},
         {"Invalid joint attach packet"}},
        {"a mark of another type", markPacket('x', 1, "m"), {}, {}},
    };
    for (const Case& c : cases) {
        Core core;
        core.open();
        core.feed(header + c.packet + command('1'));
        EXPECT_EQ(plus(plus({"established"}, c.events), {"on-line 1"}), core.events()) << c.what;
        EXPECT_EQ(c.diagnostics, core.diagnostics) << c.what;
    }
}

TEST(CoreStream, DiagnosticsWithoutACallbackAreDropped)
{
    // A bare handle, because the Core class would install a diagnostic callback.
    VorxCore* core = vorx_core_create();
    ASSERT_EQ(VORX_CORE_OK, vorx_core_connection_opened(core));
    const Bytes bytes = header + command('z') + command('1');
    testing::internal::CaptureStderr();
    ASSERT_EQ(VORX_CORE_OK, vorx_core_feed(core, bytes.data(), bytes.size(), 0.0));
    VorxCoreEvent e;
    int n = 0;
    while (n < 10 && vorx_core_next_event(core, &e)) ++n;
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(2, n);
    vorx_core_destroy(core);
}

TEST(CoreStream, HostileStreamsAreHandledWhole)
{
    // 65,535 channels in every frame.
    {
        Core core;
        core.open();
        // No joints, only the channel count, so the skeleton stays one small packet while each
        // frame stands for 65535 values.
        VORXClass::AnimationData wide;
        wide.n_channels = 65535;
        core.feed(header + skeletonPackets(wide));
        EXPECT_EQ(2u, core.events().size());
        // As many values as a body holds: 65535 channels cannot fit, so the
        // frame is cut short and the values it lacks read 0.
        Body body;
        body.u8('f').i32(9);
        // The type takes 1 byte, the number 4 and the values 16382 * 4 = 65528, together 65533.
        // One more value would make 65537, above the 65535 that a size can state.
        for (int i = 0; i < 16382; ++i) body.f32(float(i));
        const Bytes packet = framed(body.bytes);
        for (std::size_t at = 0; at < packet.size(); at += 1000) {
            core.feed(Bytes(packet.begin() + std::ptrdiff_t(at),
                            packet.begin() + std::ptrdiff_t(std::min(packet.size(), at + 1000))));
        }
        VorxCoreEvent e;
        ASSERT_EQ(1, vorx_core_next_event(core, &e));
        ASSERT_EQ(VORX_CORE_FRAME, e.type);
        ASSERT_EQ(65535, e.value_count);
        // Value 16381 is the last one sent and equals its own index; the next has to read 0, as
        // does the last of the 65535. The packet brings no timecode, so that takes its default of
        // 255.
        EXPECT_EQ(16381.0f, e.values[16381]);
        EXPECT_EQ(0.0f, e.values[16382]);
        EXPECT_EQ(0.0f, e.values[65534]);
        EXPECT_EQ(255, e.timecode[0]);
    }
    // 65,535 joints over several packets.
    {
        Core core;
        core.open();
        VORXClass::AnimationData many;
        many.joints.resize(65535);
        // The joints form one chain, each the child of the one before. Joint 65534 thus has parent
        // 65533, which shows that names in later packets resolve to joints from earlier ones.
        for (std::size_t i = 0; i < many.joints.size(); ++i) {
            many.joints[i].name = "j" + std::to_string(i);
            many.joints[i].rotation_order = {
                {VORXClass::XAxis, VORXClass::YAxis, VORXClass::ZAxis}};
            if (i > 0) many.joints[i].parent_name = "j" + std::to_string(i - 1);
        }
        // However many packets the joints take, there is one skeleton event, and it comes when the
        // last joint is in. An event for each packet would add entries here.
        EXPECT_EQ(std::vector<std::string>({"established", "skeleton 65535 joints 0 channels"}),
                  core.feedInPieces(header + skeletonPackets(many), 4096));
        EXPECT_EQ(65533, vorx_core_joint_parent(core, 65534));
        std::vector<int32_t> parents(65535);
        ASSERT_EQ(65535, vorx_core_joint_parents(core, parents.data(), 65535));
        EXPECT_EQ(-1, parents[0]);
        EXPECT_EQ(65533, parents[65534]);
        EXPECT_STREQ("j65534", vorx_core_joint_name(core, 65534));
    }
    // A flood of marks with long names, fed at once.
    {
        Core core;
        core.open();
        const std::string name(60000, 'n');
        Bytes flood = header;
        // About 12 MB in a single feed. The numbers count up, so the last event must be mark 199,
        // and with "established" there are 201.
        for (int i = 0; i < 200; ++i) flood = flood + markPacket('e', i, name);
        core.feed(flood);
        const std::vector<std::string> events = core.events();
        ASSERT_EQ(201u, events.size());
        EXPECT_EQ("mark end 199 " + name, events.back());
    }
}

// Random bytes after a valid header: whatever they make, the core hands out
// events and never reads outside what it was given (the sanitizer pass
// checks the latter); its states stay consistent.
TEST(CoreStream, GarbageNeverStopsTheCore)
{
    // The seed is fixed and the numbers are reduced with % instead of a library distribution, so
    // the bytes are the same on every run and platform and a failing round can be repeated.
    std::mt19937 random(29);
    for (int round = 0; round < 50; ++round) {
        Core core;
        core.open();
        // Between 1 and 20000 bytes. The shortest packet is a size of 0 in two bytes, so a round
        // holds at most 10000 packets, well inside the limit in Core::events().
        Bytes garbage(std::size_t(1 + random() % 20000));
        for (unsigned char& byte : garbage) byte = static_cast<unsigned char>(random());
        core.feed(header + skeletonPackets(twoJoints()));
        core.feedInPieces(garbage, 1 + random() % 300);
        vorx_core_connection_ended(core, int(random() % 2));
        // Takes what is still waiting, including what the end brings, before the states are
        // checked. The events themselves are not compared, as they depend on the garbage.
        const std::vector<std::string> events = core.events();
        EXPECT_FALSE(vorx_core_is_active(core));
        EXPECT_FALSE(vorx_core_is_streaming(core));
    }
}

TEST(CoreRequests, WrongStatesGiveTheLibrariesMessagesAndSendNothing)
{
    Core core;
    EXPECT_EQ(VORX_CORE_WRONG_STATE, vorx_core_feed(core, header.data(), 4, 0.0));
    EXPECT_STREQ("Not active.", vorx_core_message(core));
    EXPECT_EQ(VORX_CORE_WRONG_STATE, vorx_core_connection_ended(core, VORX_CORE_END_CLOSED));
    core.open();
    EXPECT_EQ(VORX_CORE_WRONG_STATE, vorx_core_connection_opened(core));
    EXPECT_STREQ("Already active.", vorx_core_message(core));
    // The connection is open but its header has not come, and that has a message of its own. A
    // joint attach needs the header; the requests tried after it need the server on-line as well.
    EXPECT_EQ(VORX_CORE_WRONG_STATE, vorx_core_joint_attached(core, "a", "b"));
    EXPECT_STREQ("Not connected.", vorx_core_message(core));
    core.feed(header);
    core.events();
    // The requests run while the array is being filled, in the order written. The message checked
    // after the loop is therefore the one left by the last of them, the end mark.
    struct Case
    {
        const char* what;
        int status;
    } cases[] = {
        {"begin streaming", vorx_core_begin_streaming(core)},
        {"end streaming", vorx_core_end_streaming(core)},
        {"start mark", vorx_core_send_start_mark(core, 1, "m")},
        {"end mark", vorx_core_send_end_mark(core, 1, "m")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VORX_CORE_WRONG_STATE, c.status) << c.what;
    }
    EXPECT_STREQ("Server is not on-line.", vorx_core_message(core));
    EXPECT_TRUE(core.output().empty());
    EXPECT_TRUE(core.events().empty());
    // The server is still off-line here, yet the result is a bad argument: a null name is found
    // before the state is looked at.
    EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_send_start_mark(core, 1, nullptr));
    EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_connection_ended(core, 7));
}

TEST(CoreRequests, RequestsQueueTheirPacketsForTheOwnerToSend)
{
    Core core;
    core.open();
    core.feed(header + command('1'));
    core.events();
    EXPECT_EQ(VORX_CORE_OK, vorx_core_begin_streaming(core));
    // 258 is 0x102, so its two low bytes differ and a wrong byte order would show in the
    // comparison below.
    EXPECT_EQ(VORX_CORE_OK, vorx_core_send_start_mark(core, 258, "ab"));
    EXPECT_EQ(VORX_CORE_OK, vorx_core_joint_attached(core, "x", "y"));
    EXPECT_EQ(VORX_CORE_OK, vorx_core_end_streaming(core));
    const Bytes expected = command('b') + framed(Body().u8('m').u8('s').i32(258).str("ab").bytes) +
                           framed(Body().u8('j').str("x").str("y").bytes) + command('e');
    EXPECT_EQ(expected, core.output());
    // The states follow only the server.
    EXPECT_FALSE(vorx_core_is_streaming(core));
    // Taken in parts, as a socket takes them.
    vorx_core_consume_output(core, 3);
    // Three bytes are exactly the first packet, command('b'), so what remains starts with the
    // mark.
    EXPECT_EQ(Bytes(expected.begin() + 3, expected.end()), core.output());
    // Far more than is queued: the surplus is ignored and the queue is simply empty.
    vorx_core_consume_output(core, 1000000);
    EXPECT_TRUE(core.output().empty());
    // Starts out non-null, so that the null checked below must have been written by the call.
    const void* bytes = &core;
    EXPECT_EQ(0u, vorx_core_output(core, &bytes));
    EXPECT_EQ(nullptr, bytes);
}

TEST(CoreRequests, APacketTooLargeIsRefusedAndTheConnectionStays)
{
    Core core;
    core.open();
    core.feed(header + command('1'));
    core.events();
    // The name alone fills the largest body, so the mark's type bytes and number, or the attach
    // packet's type byte, push it over the limit.
    const std::string name(65535, 'n');
    EXPECT_EQ(VORX_CORE_REFUSED, vorx_core_send_end_mark(core, 1, name.c_str()));
    EXPECT_STREQ("Packet too large to send: a body may hold at most 65535 bytes.",
                 vorx_core_message(core));
    EXPECT_EQ(VORX_CORE_REFUSED, vorx_core_joint_attached(core, name.c_str(), "b"));
    EXPECT_TRUE(core.output().empty());
    // The refusal shows in the status and message alone. It raises no error event, and with
    // nothing queued the server never sees part of a packet.
    EXPECT_TRUE(core.events().empty());
    EXPECT_TRUE(vorx_core_is_on_line(core));
}

TEST(CoreRequests, DisconnectEndsAtOnceAndKeepsTheOutputUntilTheNextConnection)
{
    Core core;
    core.open();
    const Bytes frame = framePacket(1, {});
    // The three bytes of the frame are its size and its type, so the core is holding an unfinished
    // packet when it is disconnected.
    core.feed(header + command('1') + Bytes(frame.begin(), frame.begin() + 3));
    EXPECT_EQ(std::vector<std::string>({"established", "on-line 1"}), core.events());
    // Accepted although the server never announced streaming: this request needs only an on-line
    // server. Its packet is still in the queue after the disconnect, so the owner can send it
    // before closing the socket.
    ASSERT_EQ(VORX_CORE_OK, vorx_core_end_streaming(core));
    vorx_core_disconnect(core);
    EXPECT_FALSE(vorx_core_is_active(core));
    EXPECT_EQ(std::vector<std::string>{"closed"}, core.events());
    EXPECT_EQ(command('e'), core.output());
    // A second disconnect is harmless and must not give a second "closed".
    vorx_core_disconnect(core);
    EXPECT_TRUE(core.events().empty());
    // A new connection starts clean: no output, no half packet.
    core.open();
    EXPECT_TRUE(core.output().empty());
    // Had the unfinished frame been kept, these bytes would be taken as its rest and neither event
    // would come.
    core.feed(header + command('1'));
    EXPECT_EQ(std::vector<std::string>({"established", "on-line 1"}), core.events());
}

TEST(CoreSkeleton, TheAccessorsReadTheCurrentSkeleton)
{
    Core core;
    core.open();
    core.feed(header + skeletonPackets(twoJoints()));
    core.events();
    ASSERT_EQ(2, vorx_core_joint_count(core));
    EXPECT_EQ(9, vorx_core_channel_count(core));
    EXPECT_STREQ("chest", vorx_core_joint_name(core, 1));
    EXPECT_STREQ("hips", vorx_core_joint_parent_name(core, 1));
    EXPECT_STREQ("", vorx_core_joint_parent_name(core, 0));
    EXPECT_EQ(-1, vorx_core_joint_parent(core, 0));
    EXPECT_EQ(0, vorx_core_joint_parent(core, 1));
    // One place more than there are joints. The 7 left in it shows that nothing is written past
    // the second parent.
    int32_t parents[3] = {7, 7, 7};
    EXPECT_EQ(2, vorx_core_joint_parents(core, parents, 3));
    EXPECT_EQ((std::vector<int32_t>{-1, 0, 7}), std::vector<int32_t>(parents, parents + 3));
    // With no room the call still returns the number of joints, so a caller can ask for the size
    // first and fetch the parents afterwards.
    EXPECT_EQ(2, vorx_core_joint_parents(core, parents + 2, 0));
    int32_t order[3] = {9, 9, 9};
    ASSERT_EQ(VORX_CORE_OK, vorx_core_joint_rotation_order(core, 0, order));
    // The order z, x, y as the C ABI numbers the axes, from 0: 2, 0, 1.
    EXPECT_EQ((std::vector<int32_t>{2, 0, 1}), std::vector<int32_t>(order, order + 3));
    ASSERT_EQ(6, vorx_core_joint_transform_count(core, 0));
    int32_t type = -1, axis = -1, channel = -1;
    // Transform 4 of hips is the second rotation, after three translations: type 1 for a rotation,
    // axis 1 for y, channel 4.
    ASSERT_EQ(VORX_CORE_OK, vorx_core_joint_transform(core, 0, 4, &type, &axis, &channel));
    EXPECT_EQ((std::vector<int32_t>{1, 1, 4}), (std::vector<int32_t>{type, axis, channel}));
    ASSERT_EQ(VORX_CORE_OK, vorx_core_joint_transform(core, 0, 0, &type, &axis, &channel));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), (std::vector<int32_t>{type, axis, channel}));
    float xyz[3] = {};
    ASSERT_EQ(VORX_CORE_OK, vorx_core_joint_base_translation(core, 0, xyz));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), std::vector<float>(xyz, xyz + 3));
    ASSERT_EQ(VORX_CORE_OK, vorx_core_joint_base_rotation(core, 1, xyz));
    EXPECT_EQ((std::vector<float>{0, 90, 0}), std::vector<float>(xyz, xyz + 3));
    // Out of range, and no core at all: nothing written, nothing stopped.
    for (int joint : {-1, 2, 1 << 30}) {
        // Null means there is no such joint. A root joint's parent name is an empty string
        // instead, so the two can be told apart, whereas the parent index is -1 for both.
        EXPECT_EQ(nullptr, vorx_core_joint_name(core, joint));
        EXPECT_EQ(nullptr, vorx_core_joint_parent_name(core, joint));
        EXPECT_EQ(-1, vorx_core_joint_parent(core, joint));
        EXPECT_EQ(0, vorx_core_joint_transform_count(core, joint));
        EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_joint_rotation_order(core, joint, order));
        EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_joint_base_rotation(core, joint, xyz));
    }
    // Chest has three transforms, so 3 is the first index past its end.
    EXPECT_EQ(VORX_CORE_BAD_ARGUMENT,
              vorx_core_joint_transform(core, 1, 3, &type, &axis, &channel));
    EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_joint_base_translation(core, 0, nullptr));
    EXPECT_EQ(0, vorx_core_joint_count(nullptr));
    EXPECT_EQ(0, vorx_core_next_event(nullptr, nullptr));
    EXPECT_EQ(VORX_CORE_BAD_ARGUMENT, vorx_core_feed(nullptr, nullptr, 0, 0.0));
    vorx_core_destroy(nullptr);
}

// The core's sampler is the libraries' own, fed with the arrival times the
// owner gives.
TEST(CoreSampler, FramesFeedTheSamplerWithTheirArrivalTimes)
{
    Core core;
    core.open();
    core.feed(header + skeletonPackets(twoJoints()) + command('1') + command('b'));
    core.events();
    float values[9] = {};
    // Sampling is off until it is enabled, and the channel count reads 0 although the skeleton is
    // already known.
    EXPECT_EQ(0, vorx_core_sample_channel_count(core));
    vorx_core_set_sampling_enabled(core, 1);
    EXPECT_EQ(9, vorx_core_sample_channel_count(core));
    // Enabled, but no frame has arrived since, so there is nothing to sample and the result is 0
    // values.
    EXPECT_EQ(0, vorx_core_sample(core, values, 9, 0.0));

    const VORXClass::AnimationData skeleton = twoJoints();
    // The same sampler, driven directly with the same frames and times, gives the expected values.
    // It receives the skeleton's address, so the skeleton is declared first and outlives it.
    VORXAdaptiveSampler reference(&skeleton);
    for (int i = 0; i < 7; ++i) {
        std::vector<float> frame(9);
        // Every value is distinct within a frame and grows by 10 from one frame to the next: frame
        // 3, channel 4 holds 34. A mixed-up channel or frame would change the sample.
        for (int c = 0; c < 9; ++c) frame[std::size_t(c)] = float(i * 10 + c);
        core.feed(framePacket(i, frame), 100.0 + 0.01 * i);
        ASSERT_EQ(1u, core.events().size());
        reference.addFrame(frame, i, 100.0 + 0.01 * i);
    }
    // The frames are 0.01 s apart and span 0.06 s. The deltas cover no offset, less than one
    // interval, more than one, a negative one and one far beyond the span.
    for (double delta : {0.0, 0.004, 0.013, -0.02, 1.0}) {
        std::vector<float> expected;
        ASSERT_TRUE(reference.sampleAtTimeDelta(delta, expected));
        ASSERT_EQ(9, vorx_core_sample(core, values, 9, delta)) << delta;
        // Compared exactly, without a tolerance. That works because both samplers get the same
        // values and arrival times computed by the same expression.
        EXPECT_EQ(expected, std::vector<float>(values, values + 9)) << delta;
    }
    // Less room than channels: as many as fit.
    EXPECT_EQ(3, vorx_core_sample(core, values, 3, 0.0));
    EXPECT_EQ(0, vorx_core_sample(core, nullptr, 0, 0.0));
    // Ending the stream empties it.
    core.feed(command('e'));
    core.events();
    EXPECT_EQ(0, vorx_core_sample(core, values, 9, 0.0));
}

// Two cores in one process share nothing: fed interleaved, piece by piece,
// each gives exactly what it gives alone, and each its own diagnostics.
TEST(CoreHandles, TwoCoresFedInterleavedAreIndependent)
{
    const Bytes a = everyPacket() + command('z');
    const Bytes b = header + command('1') + markPacket('s', 1, "other") + command('q') +
                    framePacket(4, {}) + command('0');
    Core first;
    Core second;
    first.open();
    second.open();
    std::vector<std::string> got_a;
    std::vector<std::string> got_b;
    // Runs to the longer stream's end; the checks inside skip the one that is already used up.
    // With pieces of 3 bytes after a header of 4, packet borders and piece borders do not line up.
    for (std::size_t at = 0; at < std::max(a.size(), b.size()); at += 3) {
        if (at < a.size()) {
            first.feed(Bytes(a.begin() + std::ptrdiff_t(at),
                             a.begin() + std::ptrdiff_t(std::min(a.size(), at + 3))));
        }
        if (at < b.size()) {
            second.feed(Bytes(b.begin() + std::ptrdiff_t(at),
                              b.begin() + std::ptrdiff_t(std::min(b.size(), at + 3))));
        }
        // Taken in turns, one event at a time.
        for (int i = 0; i < 100; ++i) {
            // One event structure serves both cores, so the first core's event is described before
            // the second call overwrites it. The turns stop as soon as neither core has an event.
            VorxCoreEvent e;
            const bool from_a = vorx_core_next_event(first, &e) == 1;
            if (from_a) got_a.push_back(describe(e));
            const bool from_b = vorx_core_next_event(second, &e) == 1;
            if (from_b) got_b.push_back(describe(e));
            if (!from_a && !from_b) break;
        }
    }
    // The events were taken without Core::events(), so the skeleton entry lacks its joint and
    // channel counts.
    std::vector<std::string> expected_a = every_packet_events;
    expected_a[1] = "skeleton";
    EXPECT_EQ(expected_a, got_a);
    EXPECT_EQ(std::vector<std::string>({"established", "on-line 1", "mark start 1 other",
                                        "frame 4 [] 255:255:255:255", "on-line 0"}),
              got_b);
    EXPECT_EQ(std::vector<std::string>{"VORXClient: Unknown packet type: z"}, first.diagnostics);
    EXPECT_EQ(std::vector<std::string>{"VORXClient: Unknown packet type: q"}, second.diagnostics);
}

// ------------------------------------------------- against the C library

// What the C library's callbacks show of an event, and the same view of a
// core's event (the C library's mark callback has no mark type).
struct LibraryEvents
{
    // Filled in once the client has been created, since creation already needs this object's
    // address as user data. The callbacks get only that address and reach the client through this
    // handle.
    VORXClientHandle handle = -1;
    std::vector<std::string> events;
    // The lines the library wrote to the standard error stream.
    std::vector<std::string> diagnostics;
};

LibraryEvents& eventsOf(void* user_data)
{
    return *static_cast<LibraryEvents*>(user_data);
}

void installCallbacks(VORXClientHandle h)
{
    // The lambdas capture nothing, so they convert to plain function pointers. Whatever they need
    // comes through the user data.
    vorx_client_set_connection_established_callback(
        h, [](void* u) { eventsOf(u).events.push_back("established"); });
    vorx_client_set_connection_closed_callback(
        h, [](void* u) { eventsOf(u).events.push_back("closed"); });
    vorx_client_set_error_occurred_callback(h, [](void* u, const char* message) {
        eventsOf(u).events.push_back(std::string("error ") + message);
    });
    vorx_client_set_skeleton_changed_callback(h, [](void* u) {
        const VORXClientHandle client = eventsOf(u).handle;
        eventsOf(u).events.push_back(
            "skeleton " + std::to_string(vorx_client_get_joint_count(client)) + " joints " +
            std::to_string(vorx_client_get_channel_count(client)) + " channels");
    });
    vorx_client_set_on_line_changed_callback(h, [](void* u) {
        eventsOf(u).events.push_back("on-line " +
                                     std::to_string(vorx_client_is_on_line(eventsOf(u).handle)));
    });
    vorx_client_set_streaming_changed_callback(h, [](void* u) {
        eventsOf(u).events.push_back("streaming " +
                                     std::to_string(vorx_client_is_streaming(eventsOf(u).handle)));
    });
    vorx_client_set_attach_joint_callback(h, [](void* u, const char* first, const char* second) {
        eventsOf(u).events.push_back(std::string("attach ") + first + " " + second);
    });
    vorx_client_set_set_joint_property_value_callback(
        h, [](void* u, const char* joint, const char* property, const char* value) {
            eventsOf(u).events.push_back(std::string("property ") + joint + " " + property + " " +
                                         value);
        });
    vorx_client_set_frame_received_callback(
        h, [](void* u, int frame, int n, const float* values, int, const int* timecode) {
            // The arguments are put back into a core event so that describe() formats the frames
            // of both sides. A difference in the text then means a difference in the data, not in
            // the formatting.
            VorxCoreEvent e = {};
            e.type = VORX_CORE_FRAME;
            e.number = frame;
            e.value_count = n;
            e.values = values;
            for (int i = 0; i < 4; ++i) e.timecode[i] = timecode[i];
            eventsOf(u).events.push_back(describe(e));
        });
    vorx_client_set_mark_received_callback(h, [](void* u, int number, const char* name) {
        eventsOf(u).events.push_back("mark " + std::to_string(number) + " " + name);
    });
}

// The C library connected to a server end that sends the stream and closes.
LibraryEvents throughTheCLibrary(const Bytes& stream)
{
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    EXPECT_TRUE(server.listening()) << server.error();
    LibraryEvents got;
    got.handle = vorx_create_client(&got);
    installCallbacks(got.handle);
    // The capture runs to the point where the text is read below, whether or not the connection
    // succeeds. If it fails, the events stay empty and the comparison reports the difference.
    testing::internal::CaptureStderr();
    if (vorx_client_connect_to(got.handle, server.address().c_str())) {
        EXPECT_TRUE(server.accept());
        EXPECT_TRUE(server.sendRaw(stream));
        // Closed before the client has read anything. The client still gets the bytes sent, then
        // an orderly end, which is what throughACore() reports as VORX_CORE_END_CLOSED.
        server.closeConnection();
        // Each wait handles a header or packet, or the end: bounded by the
        // stream.
        for (std::size_t i = 0; i <= stream.size() && vorx_client_is_active(got.handle); ++i) {
            vorx_client_wait_for_event(got.handle);
        }
    }
    std::istringstream lines(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) got.diagnostics.push_back(line);
    // The client holds the address of got, so it is destroyed before got is returned and possibly
    // moved.
    vorx_client_destroy(got.handle);
    return got;
}

LibraryEvents throughACore(const Bytes& stream)
{
    Core core;
    core.open();
    core.feed(stream);
    vorx_core_connection_ended(core, VORX_CORE_END_CLOSED);
    LibraryEvents got;
    got.events = core.events();
    for (std::string& e : got.events) {
        // Drops the mark type, which the C library's callback does not report: "mark start 5 take"
        // becomes "mark 5 take". A line is changed at most once, since a number follows "mark "
        // after the change.
        for (const char* type : {"mark start ", "mark end "}) {
            if (e.compare(0, std::strlen(type), type) == 0) {
                e = "mark " + e.substr(std::strlen(type));
            }
        }
    }
    got.diagnostics = core.diagnostics;
    return got;
}

// The same events, and the same diagnostic lines: the core's through its
// callback, the checked C library's on its standard error stream.
void expectTheSame(const Bytes& stream, const std::string& what)
{
    const LibraryEvents library = throughTheCLibrary(stream);
    const LibraryEvents core = throughACore(stream);
    EXPECT_EQ(library.events, core.events) << what;
    EXPECT_EQ(library.diagnostics, core.diagnostics) << what;
}

TEST(CoreAgainstTheCLibrary, TheSameBytesGiveTheSameEvents)
{
    const Bytes frame = framePacket(2, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Bytes skeleton = skeletonPackets(twoJoints());
    // The malformed packets share one stream, so the comparison also covers how both sides carry
    // on after each of them. The bytes after the wrong header would form a whole packet and show
    // up if one side kept reading.
    struct Case
    {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"every packet", everyPacket()},
        {"retrieving, then streaming, then the end",
         header + command('r') + command('b') + command('r') + command('e') + command('e')},
        {"malformed packets",
         header + Bytes{0, 0} + command('z') + framed(Body().u8('f').u8(0).bytes) +
             framed(Body().u8('a').u8(0).bytes) + framed(Body().u8('A').bytes) +
             framed(Body().u8('j').str("a").bytes) + markPacket('x', 1, "m") +
             framed(Body().u8('p').str("a").bytes)},
        {"a frame cut short, then one cut off", header + skeleton +
                                                    framed(Body().u8('f').i32(5).f32(1.5f).bytes) +
                                                    Bytes(frame.begin(), frame.begin() + 16)},
        {"a skeleton in parts, and a second one", header +
                                                      skeletonPackets(VORXClass::AnimationData()) +
                                                      skeleton + frame + skeleton + frame},
        {"a wrong header", {'v', 'o', 'r', 'y', 0, 1, '1'}},
        {"half a header", {'v', 'o'}},
    };
    for (const Case& c : cases) {
        expectTheSame(c.stream, c.what);
    }
    // Random packets of every type with random bodies, and a random tail.
    std::mt19937 random(4161);
    const std::string types = "aAf10brejpmz";
    for (int round = 0; round < 20; ++round) {
        // Starting from a known skeleton lets the random frames meet real channels, until a random
        // skeleton packet replaces it.
        Bytes stream = header + skeleton;
        for (int i = 0; i < 60; ++i) {
            Body body;
            body.u8(types[random() % types.size()]);
            // Up to 47 bytes follow the type. About three in four are 0, 1 or 2, so zeros and
            // small counts come up often and the packets get further into the parsing than evenly
            // spread bytes would.
            for (std::size_t n = random() % 48; n > 0; --n)
                body.u8(int(random() % 4 ? random() % 3 : random()));
            stream = stream + framed(body.bytes);
        }
        // Up to seven loose bytes, so that most streams stop inside a packet and the end of the
        // connection is compared as well.
        for (std::size_t n = random() % 8; n > 0; --n)
            stream.push_back(static_cast<unsigned char>(random()));
        expectTheSame(stream, "random round " + std::to_string(round));
    }
}

// Two threads, each with its own core, at the same time and without a lock:
// every run gives each its own events and its own diagnostics.
TEST(CoreHandles, TwoCoresInTwoThreadsNeedNoLock)
{
    const Bytes a = everyPacket() + command('z');
    const Bytes b = header + command('1') + command('q') + markPacket('s', 1, "other");
    std::vector<std::string> expected_a = every_packet_events;
    // The unknown packet at the end of the stream gives a diagnostic but no event, so "closed"
    // follows directly.
    expected_a.push_back("closed");
    const std::vector<std::string> expected_b = {"established", "on-line 1", "mark start 1 other",
                                                 "closed"};
    // Each thread counts its correct runs in an integer of its own, so the test itself shares no
    // data that would need a lock. One wrong run leaves the count below 300.
    const auto run = [](const Bytes& stream, const std::vector<std::string>& events,
                        const std::string& diagnostic, int* n_right) {
        for (int i = 0; i < 300; ++i) {
            Core core;
            core.open();
            // The piece size goes from 1 to 13 and round again, so the threads keep cutting their
            // streams at different places.
            std::vector<std::string> got = core.feedInPieces(stream, 1 + std::size_t(i % 13));
            vorx_core_connection_ended(core, VORX_CORE_END_CLOSED);
            got = plus(got, core.events());
            if (got == events && core.diagnostics == std::vector<std::string>{diagnostic}) {
                ++*n_right;
            }
        }
    };
    int right_a = 0;
    int right_b = 0;
    // The thread copies the stream and the expected events but gets right_b by address. That
    // variable must outlive the thread and is read only after the join.
    std::thread other(run, b, expected_b, "VORXClient: Unknown packet type: q", &right_b);
    // Runs on this thread while the other one is working; that overlap is what the test needs.
    run(a, expected_a, "VORXClient: Unknown packet type: z", &right_a);
    other.join();
    EXPECT_EQ(300, right_a);
    EXPECT_EQ(300, right_b);
}

TEST(CoreHandles, TheAbiVersionIsTheHeaders)
{
    // Compares the constant compiled into this test from the header with the number the linked
    // core returns, so a header and a core from different ABI versions are noticed.
    EXPECT_EQ(VORX_CORE_ABI_VERSION, vorx_core_abi_version());
}

}  // namespace
