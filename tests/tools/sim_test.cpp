// vorx-sim as a program, seen from protocol connections on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "simprocess.h"
#include "toolprocess.h"

using tooltest::SimProcess;
using tooltest::TempDir;
using tooltest::ToolProcess;

namespace {

// Runs the simulator as a child process and checks what its clients receive, what it writes to
// standard error and the exit code it ends with. Peer wraps one protocol connection: join() must
// come first, since it takes the header and the skeleton off the stream, and only then do the
// packet readers line up with what the server sends. Packets are polled into Packet, whose bytes
// are then decoded by the connection's own static readers through parse(). Tests that pair a
// client action with the server's view of it also wait for text in the child's standard error.
// Waits carry a deadline, so a silent server fails a test instead of hanging it.
typedef std::chrono::steady_clock Clock;

using tooltest::kPatience;
using tooltest::kStopSignal;

struct Packet
{
    char type = 0;
    // Keeping the type byte means offsets match the received packet; parse() steps over it.
    std::vector<unsigned char> body;  // including the type byte
};

// A protocol connection to the simulator, every wait bounded.
class Peer
{
public:
    // Connects, retrying while the simulator is still starting.
    bool connect(const std::string& address, double seconds = 5.0 * kPatience)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        // The deadline is looked at only after a failed attempt, so at least one is made however
        // short the limit. The error of a failed attempt is cleared so that it does not linger
        // into the next try or into the test.
        while (!_connection.open(address.c_str())) {
            NkClearError();
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool header(double seconds = 5.0 * kPatience)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Only "no header yet" is worth polling again; a result other than that or success
            // ends the wait at once instead of using up the time left.
            const auto r = _connection.checkForHeader(false);
            if (r == VORXConnection::HeaderReceivedResultCode) return true;
            if (r != VORXConnection::NoHeaderResultCode || Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The next packet, or false when none arrives in time or the connection
    // fails.
    bool next(Packet* p, double seconds = 5.0 * kPatience)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            NkBinaryBuffer buffer;
            const auto r = _connection.checkForPacket(&buffer, false);
            if (r == VORXConnection::PacketReceivedResultCode) {
                p->type = char(buffer.begin()[0]);
                p->body.assign(buffer.begin(), buffer.end());
                return true;
            }
            // A failed connection gives the same false as a timeout, but without waiting for the
            // deadline. The error is cleared here, so callers learn nothing of the cause.
            if (r != VORXConnection::NoPacketResultCode) {
                NkClearError();
                return false;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The next packet that is not a frame; counts the frames passed.
    bool nextNotFrame(Packet* p, int* n_frames, double seconds = 5.0 * kPatience)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // One deadline covers the whole call, and each next() gets only what is left of it.
            // With the full time for each packet, a steady stream of frames would restart the wait
            // again and again and the call might not end.
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0 || !next(p, left)) return false;
            if (p->type != 'f') return true;
            // Adds to the caller's count without resetting it, so the caller sets it to zero
            // first.
            ++*n_frames;
        }
    }

    // Connects and reads the welcome: the header, on-line, then the skeleton
    // ('a' and any 'A'), counting its packets.
    bool join(const std::string& address, VORXClass::AnimationData* skeleton,
              int* n_packets = nullptr)
    {
        int n = 0;
        // With a local to count in, the code below needs no null check when the caller does not
        // want the number.
        if (!n_packets) n_packets = &n;
        if (!connect(address)) return false;
        Packet p;
        if (!header() || !next(&p) || p.type != '1') return false;
        if (!next(&p) || p.type != 'a') return false;
        *n_packets = 1;
        // The 'a' packet tells how many joints the whole skeleton has and brings the first of
        // them; the loop below reads 'A' packets until that many have been gathered.
        std::size_t total = 0;
        if (!parse(p, [&](NkBinaryBuffer& b, const unsigned char** it) {
                return VORXConnection::getAnimationData(b, it, skeleton, &total);
            }))
            return false;
        while (skeleton->joints.size() < total) {
            if (!next(&p) || p.type != 'A') return false;
            ++*n_packets;
            if (!parse(p, [&](NkBinaryBuffer& b, const unsigned char** it) {
                    return VORXConnection::getAdditionalJoints(b, it, skeleton);
                }))
                return false;
        }
        // The loop also ends when a packet brings more joints than announced, so equality is what
        // rejects a skeleton that overshoots its total.
        return skeleton->joints.size() == total;
    }

    template <typename F>
    static bool parse(const Packet& p, F f)
    {
        // The readers take an NkBinaryBuffer and a cursor they move along, so the stored bytes are
        // copied into a fresh buffer and the cursor starts after the type byte. The body must hold
        // at least that byte. The result is whatever the given function returns.
        NkBinaryBuffer buffer(int(p.body.size()));
        std::copy(p.body.begin(), p.body.end(), buffer.begin());
        const unsigned char* cursor = buffer.begin() + 1;
        return f(buffer, &cursor);
    }

    static int frameNumber(const Packet& p, std::vector<float>* values, int n_channels,
                           VORXClass::Timecode* timecode = nullptr)
    {
        // The result of parse() is not passed on: a packet whose number is not read yields -1,
        // which is no number in a count from 0.
        int frame = -1;
        VORXClass::Timecode t;
        parse(p, [&](NkBinaryBuffer& b, const unsigned char** it) {
            return VORXConnection::getFrame(b, it, &frame, values, n_channels, &t);
        });
        if (timecode) *timecode = t;
        return frame;
    }

    // Lets a test send requests, close the connection or write raw bytes to its socket.
    VORXConnection& connection() { return _connection; }

private:
    VORXConnection _connection;
};

// A clip of n_joints chained joints with long names and 6 channels each.
std::string wideClip(int n_joints, int name_length, int n_frames)
{
    std::string text = "HIERARCHY\n";
    // Each joint opens a brace that stays open, which makes the next one its child; the closing
    // braces all come after the End Site. Two joints give ROOT { JOINT { End Site { } } }.
    for (int i = 0; i < n_joints; ++i) {
        text += std::string(i == 0 ? "ROOT " : "JOINT ") + "j" + std::to_string(i) +
                std::string(std::size_t(name_length), 'x') +
                "\n{\nOFFSET 0 1 0\n"
                "CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n";
    }
    text += "End Site\n{\nOFFSET 0 1 0\n}\n";
    for (int i = 0; i < n_joints; ++i) text += "}\n";
    text += "MOTION\nFrames: " + std::to_string(n_frames) + "\nFrame Time: 0.01\n";
    for (int f = 0; f < n_frames; ++f) {
        // One line per frame with 6 values per joint, the last followed by a newline instead of a
        // space. Frame 0 starts 0 1 2 and frame 1 starts 7 8 9, so frames differ.
        for (int k = 0; k < n_joints * 6; ++k)
            text += std::to_string((f * 7 + k) % 90) + (k + 1 < n_joints * 6 ? " " : "\n");
    }
    return text;
}

TEST(Simulator, ServesTwoClientsAtOnce)
{
    TempDir dir;
    SimProcess sim(dir, {"--fps", "200"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    const std::string& address = sim.address;

    Peer x, y;
    VORXClass::AnimationData sx, sy;
    ASSERT_TRUE(x.join(address, &sx)) << sim.process.errors();
    ASSERT_TRUE(y.join(address, &sy)) << sim.process.errors();
    EXPECT_EQ(sx.joints.size(), 26u);  // the built-in humanoid with its End Sites
    EXPECT_EQ(sx.n_channels, sy.n_channels);
    EXPECT_EQ(sx.joints.size(), sy.joints.size());

    // Only the client that asks streams.
    ASSERT_TRUE(x.connection().sendBeginStreamingPacket());
    Packet p;
    ASSERT_TRUE(x.next(&p));
    EXPECT_EQ(p.type, 'b');
    std::vector<float> values;
    // -1 means no frame seen yet. The first number is taken as it comes, and only the steps after
    // it must be exactly one.
    int last = -1;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(x.next(&p));
        ASSERT_EQ(p.type, 'f');
        const int frame = Peer::frameNumber(p, &values, sx.n_channels);
        if (last >= 0) {
            EXPECT_EQ(frame, last + 1);
        }
        last = frame;
    }
    // At 200 frames a second, 0.3 s would have room for about 60 frames if the server streamed to
    // a client that never asked.
    EXPECT_FALSE(y.next(&p, 0.3)) << "got '" << p.type << "'";

    // A mark from one client reaches both.
    ASSERT_TRUE(y.connection().sendMarkPacket(VORXClass::EndMarkType, -5, "take 2"));
    Packet px, py;
    int n_frames = 0;
    // This client is streaming, so the mark arrives among frames that have to be skipped; the
    // other one has nothing else coming and can read it directly.
    ASSERT_TRUE(x.nextNotFrame(&px, &n_frames));
    ASSERT_TRUE(y.next(&py));
    for (const Packet* q : {&px, &py}) {
        ASSERT_EQ(q->type, 'm');
        VORXClass::Mark mark;
        ASSERT_TRUE(Peer::parse(*q, [&](NkBinaryBuffer& b, const unsigned char** it) {
            return VORXConnection::getMarkData(b, it, &mark);
        }));
        EXPECT_EQ(mark.type, VORXClass::EndMarkType);
        EXPECT_EQ(mark.number, -5);
        EXPECT_EQ(mark.name, "take 2");
    }

    // The other client going away leaves the stream going, frame after frame.
    y.connection().close();
    // The second client to join is the one that closed. Waiting for the server to notice makes
    // sure that the frames checked below include ones sent after the disconnect.
    ASSERT_TRUE(sim.process.waitForError("client 2 (", 5.0 * kPatience));
    EXPECT_TRUE(sim.process.waitForError(") disconnected", 5.0 * kPatience))
        << sim.process.errors();
    ASSERT_TRUE(x.next(&p));
    // Frames skipped while looking for the mark were not numbered here, so the count starts afresh
    // from this one.
    last = Peer::frameNumber(p, &values, sx.n_channels);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(x.next(&p));
        ASSERT_EQ(p.type, 'f');
        const int frame = Peer::frameNumber(p, &values, sx.n_channels);
        ASSERT_EQ(frame, last + 1);
        last = frame;
    }

    // 'e' ends the stream: nothing follows its answer.
    ASSERT_TRUE(x.connection().sendEndPacket());
    n_frames = 0;
    // Frames sent before the server handled the request may still be on their way, so they are
    // passed over until the answer.
    ASSERT_TRUE(x.nextNotFrame(&p, &n_frames));
    EXPECT_EQ(p.type, 'e');
    EXPECT_FALSE(x.next(&p, 0.2)) << "got '" << p.type << "'";
    EXPECT_TRUE(sim.process.running());
}

TEST(Simulator, FramesCarryTheClipTheirNumberAndTimecode)
{
    TempDir dir;
    // 7 frames played at 40 fps: frame k is line k % 7, its timecode k / 40
    // seconds with 30 timecode frames to the second.
    std::string clip =
        "HIERARCHY\nROOT r\n{\nOFFSET 1 2 3\nCHANNELS 2 Xposition Zrotation\n}\nMOTION\nFrames: 7\n"
        "Frame Time: 0.05\n";
    // Line k reads "k k.5", so both channels tell which line was played. Halves are exact in a
    // float, which lets the values be compared for equality below.
    for (int k = 0; k < 7; ++k) clip += std::to_string(k) + " " + std::to_string(k) + ".5\n";
    tooltest::writeFile(dir.file("clip.bvh"), clip);
    SimProcess sim(dir, {"--bvh", dir.file("clip.bvh"), "--fps", "40"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    const std::string& address = sim.address;
    Peer x;
    VORXClass::AnimationData skeleton;
    ASSERT_TRUE(x.join(address, &skeleton));
    ASSERT_EQ(skeleton.joints.size(), 1u);
    EXPECT_EQ(skeleton.joints[0].base_translation, VORXClass::Vector3(1, 2, 3));
    ASSERT_TRUE(x.connection().sendBeginStreamingPacket());
    Packet p;
    ASSERT_TRUE(x.next(&p));
    ASSERT_EQ(p.type, 'b');
    for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(x.next(&p));
        std::vector<float> values;
        VORXClass::Timecode t;
        ASSERT_EQ(Peer::frameNumber(p, &values, skeleton.n_channels, &t), k);
        EXPECT_EQ(values, (std::vector<float>{float(k % 7), float(k % 7) + 0.5f}));
        EXPECT_EQ(t.hours(), 0);
        EXPECT_EQ(t.minutes(), 0);
        EXPECT_EQ(t.seconds(), k / 40);
        EXPECT_EQ(t.frames(), k % 40 * 30 / 40) << k;
    }
}

TEST(Simulator, SplitsALargeSkeletonAndDropsAClientThatDoesNotRead)
{
    TempDir dir;
    // 1500 joints of about 380-byte records need several packets; 9000
    // channels make 36 KB frames.
    tooltest::writeFile(dir.file("wide.bvh"), wideClip(1500, 160, 3));
    SimProcess sim(dir, {"--bvh", dir.file("wide.bvh"), "--fps", "20000", "--max-queue", "2"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    const std::string& address = sim.address;

    Peer slow, other;
    VORXClass::AnimationData skeleton;
    int n_packets = 0;
    ASSERT_TRUE(slow.join(address, &skeleton, &n_packets)) << sim.process.errors();
    // The 1500 joints and the End Site, which counts as a joint but has no channels: 1500 * 6 =
    // 9000.
    EXPECT_EQ(skeleton.joints.size(), 1501u);
    EXPECT_EQ(skeleton.n_channels, 9000);
    EXPECT_GE(n_packets, 4);
    EXPECT_EQ(skeleton.joints[1500].name, skeleton.joints[1499].name + "_End");

    // Ask for frames and read none.
    ASSERT_TRUE(slow.connection().sendBeginStreamingPacket());
    // Nothing more is done with this connection, so the request has to be pushed out now.
    slow.connection().flush();
    EXPECT_TRUE(sim.process.waitForError("dropped: it is not reading", 60.0))
        << sim.process.errors();

    // The simulator goes on serving.
    EXPECT_TRUE(other.join(address, &skeleton));
    EXPECT_TRUE(sim.process.running());
}

TEST(Simulator, APartialPacketDoesNotHoldUpTheOthers)
{
    TempDir dir;
    SimProcess sim(dir, {"--fps", "200"});
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    const std::string& address = sim.address;
    Peer stuck, x;
    VORXClass::AnimationData skeleton;
    ASSERT_TRUE(stuck.join(address, &skeleton));
    ASSERT_TRUE(x.join(address, &skeleton));
    // The size of a 3-byte packet and one byte of it.
    const unsigned char part[] = {0, 3, 'm'};
    // Written straight to the socket, because the connection's send calls produce whole packets.
    // MSG_NOSIGNAL turns a closed peer into a failed check instead of a SIGPIPE that would end the
    // test program.
    ASSERT_EQ(send(stuck.connection().descriptor(), part, sizeof part, MSG_NOSIGNAL), 3);
    // Gives the simulator time to meet the incomplete packet before the other client asks for
    // frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(x.connection().sendBeginStreamingPacket());
    Packet p;
    ASSERT_TRUE(x.next(&p, 2.0));
    EXPECT_EQ(p.type, 'b');
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(x.next(&p, 2.0));
        EXPECT_EQ(p.type, 'f');
    }
}

struct BadStart
{
    const char* what;
    // The word "CLIP" stands for the path of the clip file, which is known only once the temporary
    // directory exists.
    std::vector<std::string> args;
    const char* clip;  // written to clip.bvh when not null
    int exit_code;
    // Text that must occur somewhere in the standard error.
    const char* message;
};

TEST(Simulator, BadStartsSayWhatIsWrong)
{
    const BadStart cases[] = {
        {"unknown option", {"--frobnicate"}, nullptr, 1, "unknown argument \"--frobnicate\""},
        {"bad rate", {"--fps", "0"}, nullptr, 1, "--fps takes a rate"},
        {"missing file",
         {"--bvh", "/nonexistent.bvh"},
         nullptr,
         2,
         "/nonexistent.bvh: cannot open"},
        {"malformed file",
         {"--bvh", "CLIP"},
         "HIERARCHY\nROOT r\n{\nOFFSET 0 0 0\nCHANNELS 1 Xrotation\n}\nMOTION\nFrames: 2\nFrame "
         "Time: 0.1\n1\n1 2\n",
         2,
         "clip.bvh:11: frame 2 has 2 values, expected 1"},
        {"bytes of 0x80 and above",
         {"--bvh", "CLIP"},
         "\xEF\xBB\xBFHIERARCHY\nROOT r\xC3\xA9\n{\nOFFSET 0 0 0\nCHANNELS 1 \xFFrotation\n}\n",
         2,
         "clip.bvh:5: unknown channel name \"\\xffrotation\" in ROOT r\\xc3\\xa9"},
        {"no frames",
         {"--bvh", "CLIP"},
         "HIERARCHY\nROOT r\n{\nOFFSET 0 0 0\n}\nMOTION\nFrames: 0\nFrame Time: 0.1\n",
         2,
         "the clip has no frames"},
        {"address not local",
         {"--bind", "192.0.2.1"},
         nullptr,
         3,
         "cannot listen on 192.0.2.1:4161"},
    };
    TempDir dir;
    for (const BadStart& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (c.clip) {
            tooltest::writeFile(dir.file("clip.bvh"), c.clip);
            for (std::string& a : args)
                if (a == "CLIP") a = dir.file("clip.bvh");
        }
        // The tag is the same for each case, and the output files are truncated at every start, so
        // the errors read below belong to this case alone.
        ToolProcess bad(VORX_SIM_PATH, args, dir, "bad");
        EXPECT_EQ(bad.wait(10.0 * kPatience), c.exit_code);
        EXPECT_NE(bad.errors().find(c.message), std::string::npos) << bad.errors();
        const std::string errors = bad.errors();
        // Bytes from the clip must come out escaped, as in \xff, never raw. The cast matters where
        // char is signed: there such a byte is negative and would not compare as 0x80 or more.
        EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](char ch) {
            return (unsigned char)ch >= 0x80;
        })) << errors;
    }
}

TEST(Simulator, ATakenAddressSaysAnotherServerRunsAndSignalsStopIt)
{
    TempDir dir;
    SimProcess sim(dir, {}, "first");
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    ToolProcess& first = sim.process;
    const std::string& address = sim.address;
    // args() puts in the same --bind address, so this process collides with the first one, which
    // is still listening.
    ToolProcess second(VORX_SIM_PATH, sim.args({}), dir, "second");
    EXPECT_EQ(second.wait(10.0 * kPatience), 3);
    EXPECT_NE(second.errors().find("Another server (or vorx-sim) seems to be running"),
              std::string::npos)
        << second.errors();

    Peer x;
    ASSERT_TRUE(x.connect(address));
    // Having the header shows that the server has taken the connection on, so its closing message
    // must count one client.
    ASSERT_TRUE(x.header());
    first.signal(kStopSignal);
    EXPECT_EQ(tooltest::stopExitCode(first.wait(5.0 * kPatience), 0), 0);
    EXPECT_NE(first.errors().find("shutting down (1 client)"), std::string::npos) << first.errors();

    // The same address must be free again as soon as the first server has ended, even though it
    // had a client connected. The "listening on" line is expected despite --quiet.
    ToolProcess third(VORX_SIM_PATH, sim.args({"--quiet"}), dir, "third");
    ASSERT_TRUE(third.waitForError("listening on", 10.0 * kPatience)) << third.errors();
    third.signal(SIGINT);
    EXPECT_EQ(tooltest::stopExitCode(third.wait(5.0 * kPatience), 0), 0);
}

}  // namespace
