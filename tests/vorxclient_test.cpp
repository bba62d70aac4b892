// The protocol client against the loopback test server end: each hook records
// what it was called with and the flags it saw, so a test checks both the
// order of the hooks and that every flag changed before its hook ran.
#include "vorxclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "support/loopback.h"
#include "support/testserver.h"
#include "vorxclient_fixture.h"

using vorxtest::Bytes;

namespace {

// The header alone raises _connectionEstablished, and only after it do state packets count. The
// idle poll between the two shows that checkForEvent reports false and calls no hook when nothing
// has arrived.
TEST_F(VORXClientTest, HeaderThenOnLineAndNothingWhenIdle)
{
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(pump());
    EXPECT_EQ(events, (Events{"established"}));
    EXPECT_TRUE(client.isConnected());

    EXPECT_FALSE(client.checkForEvent(false));
    EXPECT_EQ(events.size(), 1u);

    deliver({'1'});
    // The digits are on-line, streaming and retrieving as read inside the hook, so "100" proves
    // that the on-line flag was set before _onLineChanged ran.
    EXPECT_EQ(events, (Events{"established", "onLine 100"}));
    EXPECT_TRUE(client.isOnLine());
}

struct HeaderFailureCase
{
    // Used as the suffix of the generated test's name, so it must be made of letters, digits or
    // underscores and be unique within the suite.
    const char* name;
    // What the server sends in place of its header, unframed; when empty, nothing is sent before
    // the close.
    Bytes bytes;
    // Makes the client send first, so that the server's close with unread
    // data resets the connection and the read fails instead of ending.
    bool reset;
    // The text expected after "error " in the recorded line.
    const char* message;
};

// GoogleTest finds this overload through the type's namespace, so it has to stay in the same one.
// It keeps a failure report to the case's name in place of a dump of the struct's bytes.
void PrintTo(const HeaderFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeaderFailureTest : public VORXClientTest,
                          public ::testing::WithParamInterface<HeaderFailureCase>
{
};

// A connection that fails before its header was accepted has never been announced, so the failure
// raises _errorOccurred alone, without _connectionClosed. The client must still end up inactive
// and leave no pending Nk error behind.
TEST_P(HeaderFailureTest, ClosesWithoutConnectionClosed)
{
    const HeaderFailureCase& c = GetParam();
    if (c.reset) {
        client.sendRCommand();
        ASSERT_TRUE(vorxtest::waitReadable(server.connection()));
    }
    if (!c.bytes.empty()) {
        ASSERT_TRUE(server.sendRaw(c.bytes));
    }
    server.closeConnection();

    // pump() would not do here: it returns false both for a closed connection and for a passed
    // deadline. This loop remembers whether any poll claimed to have handled something and runs
    // until the client is inactive.
    const auto deadline = std::chrono::steady_clock::now() + step_timeout;
    bool handled = false;
    while (client.isActive() && std::chrono::steady_clock::now() < deadline) {
        // The poll stands on the left of the ||, so it still runs once handled is true; the other
        // way round the loop would stop polling.
        handled = client.checkForEvent(false) || handled;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(handled);
    EXPECT_EQ(events, (Events{std::string("error ") + c.message}));
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(NkErrorOccurred());
}

// "Wrong" has the full four bytes with one capital letter, which shows that the comparison is
// exact. "Short" ends after two of the four, and the end of the stream must give the same error as
// a wrong header instead of leaving the client waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFailureTest,
    ::testing::Values(
        HeaderFailureCase{"Wrong", {'v', 'o', 'r', 'X'}, false, "Invalid header from server."},
        HeaderFailureCase{"Short", {'v', 'o'}, false, "Invalid header from server."}),
    [](const ::testing::TestParamInfo<HeaderFailureCase>& info) { return info.param.name; });

// Server-state packets, sent in order after the header: the hooks with the
// flags they saw, and the standard-error output.
struct FlagCase
{
    const char* name;
    // Each character is the whole body of one packet, sent and handled before the next.
    const char* types;
    Events expected;
    // The standard-error output of all the packets joined together, empty when none of them is out
    // of place.
    const char* stderr_text;
};

void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlagTest : public VORXClientTest, public ::testing::WithParamInterface<FlagCase>
{
};

// establish() empties the event list after the header, so the expected lists hold only what the
// packets caused. The connection must survive each sequence, including those that draw a warning.
TEST_P(FlagTest, FlagsChangeBeforeTheirHook)
{
    const FlagCase& c = GetParam();
    establish();
    std::string err;
    for (const char* t = c.types; *t; ++t) err += deliver({static_cast<unsigned char>(*t)});
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(err, c.stderr_text);
    EXPECT_TRUE(client.isActive());
}

// For "1b0e" the flags go 100, 110, 010, 000: leaving the line clears only the first flag, and the
// end packet clears streaming. A begin of the other kind first ends the running one with its own
// hook, so "rb" reports retrieving 000 before streaming 010. A repeated begin runs its hook again
// with unchanged flags, while an end when idle runs none.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagTest,
    ::testing::Values(FlagCase{"OnOffOn", "101", {"onLine 100", "onLine 000", "onLine 100"}, ""},
                      FlagCase{"RepeatedBegins",
                               "11bb",
                               {"onLine 100", "onLine 100", "streaming 110", "streaming 110"},
                               ""},
                      FlagCase{"OffLineKeepsStreaming",
                               "1b0e",
                               {"onLine 100", "streaming 110", "onLine 010", "streaming 000"},
                               ""},
                      FlagCase{"OffLineKeepsRetrieving",
                               "r0e",
                               {"retrieving 001", "onLine 001", "retrieving 000"},
                               ""},
                      FlagCase{"BeginWhileRetrieving",
                               "rb",
                               {"retrieving 001", "retrieving 000", "streaming 010"},
                               "Begin streaming received while retrieving.\n"},
                      FlagCase{"RetrieveWhileStreaming",
                               "br",
                               {"streaming 010", "streaming 000", "retrieving 001"},
                               "Begin retrieving received while streaming.\n"},
                      FlagCase{"EndWhileIdle", "e", {}, ""}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// Handling 'r' while streaming takes two steps, ending streaming and then beginning to retrieve,
// with a hook in between. When that hook disconnects, the second step must not happen, or a closed
// client would claim to be retrieving.
TEST_F(VORXClientTest, HookThatDisconnectsLeavesEveryFlagFalse)
{
    establish();
    deliver({'b'});
    client.after_hook = [this](const std::string& line) {
        // This line is recorded only while 'r' is being handled, so the earlier 'b' does not
        // trigger the disconnect.
        if (line == "streaming 000") client.disconnect();
    };
    deliver({'r'});
    // No retrieving line may follow "closed".
    EXPECT_EQ(events, (Events{"streaming 010", "streaming 000", "closed"}));
    EXPECT_FALSE(client.isRetrieving());
    EXPECT_FALSE(client.isStreaming());
    EXPECT_FALSE(client.isActive());
}

// A hook that polls handles later packets inside an earlier one: the later
// begin wins, and streaming and retrieving are never both true (an 'e' would
// then stop the checked flavour).
TEST_F(VORXClientTest, HookThatPollsLetsTheLaterBeginWin)
{
    establish();
    // The recorded line at which the hook should poll once; empty means that it does not poll.
    std::string poll_on;
    client.after_hook = [&](const std::string& line) {
        if (line != poll_on) return;
        // Cleared before polling, so a hook that runs inside the nested poll cannot start another
        // one.
        poll_on.clear();
        EXPECT_TRUE(pump());
    };
    deliver({'b'});
    poll_on = "streaming 000";
    // Both packets are sent before the first is handled, so the second is there for the hook to
    // take. The 'r' ends streaming, its hook handles the 'b', and on return the 'r' must give way:
    // flags 010.
    ASSERT_TRUE(server.sendPacket({'r'}) && server.sendPacket({'b'}));
    ASSERT_TRUE(pump());
    EXPECT_EQ(flagsOf(client), "010");

    deliver({'r'});
    poll_on = "retrieving 000";
    // The mirror image: 'b' ends retrieving, the nested 'r' begins it again, and the outer 'b' is
    // dropped, leaving 001.
    ASSERT_TRUE(server.sendPacket({'b'}) && server.sendPacket({'r'}));
    ASSERT_TRUE(pump());
    EXPECT_EQ(flagsOf(client), "001");
    // One end packet stops what is running, and the list then shows a single retrieving 000 for
    // it.
    deliver({'e'});
    EXPECT_EQ(events,
              (Events{"streaming 010", "streaming 000", "streaming 010", "streaming 000",
                      "retrieving 001", "retrieving 000", "retrieving 001", "retrieving 000"}));
}

// A skeleton hook that polls may take the first packet of the next skeleton;
// that assembly survives the hook's return.
TEST_F(VORXClientTest, SkeletonHookThatPollsKeepsTheNextAssembly)
{
    establish();
    bool polled = false;
    client.after_hook = [&](const std::string& line) {
        // Only the first skeleton's hook polls. On the second one nothing more is on its way, so a
        // poll would wait for the whole timeout and fail.
        if (polled || line.rfind("skeleton", 0) != 0) return;
        polled = true;
        EXPECT_TRUE(pump());
    };
    // The first packet is complete with 2 joints of 2; the second brings 3 of 5 and is taken from
    // inside the first one's hook.
    ASSERT_TRUE(server.sendPacket(animationBody(2, "j", 2, 2)) &&
                server.sendPacket(animationBody(7, "n", 3, 5)));
    ASSERT_TRUE(pump());
    // These 2 joints complete the 5 only if the client left the nested packet's 3 in place.
    // Emptying the assembly after the hook returned would lose them.
    deliver(additionalBody("k", 2));
    EXPECT_EQ(events, (Events{"skeleton 2 joints 2 channels j0;j1;",
                              "skeleton 5 joints 7 channels n0;n1;n2;k0;k1;"}));
}

// One packet after the header: the hooks and the exact standard-error
// output (the test binary links the checked flavour).
struct PacketCase
{
    const char* name;
    // The packet from its type byte on.
    Bytes body;
    Events expected;
    const char* stderr_text;
};

void PrintTo(const PacketCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketTest : public VORXClientTest, public ::testing::WithParamInterface<PacketCase>
{
};

// One packet on a fresh connection. Even a malformed one costs only itself: the connection stays
// active and no Nk error is left pending for the next call to trip over.
TEST_P(PacketTest, OnePacket)
{
    const PacketCase& c = GetParam();
    establish();
    EXPECT_EQ(deliver(c.body), c.stderr_text);
    EXPECT_EQ(events, c.expected);
    EXPECT_TRUE(client.isActive());
    EXPECT_FALSE(NkErrorOccurred());
}

// A mark's type letter becomes a number, 's' 1 and 'e' 2, and its number is signed, as -1 shows.
// Marks that are cut short or of unknown type are dropped without a word, while other bad packets
// write to standard error. In InvalidAnimationData the channel count takes the bytes 0 and 3,
// leaving one byte for the two-byte joint count.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketTest,
    ::testing::Values(
        // No skeleton yet: no values, and the value's bytes are the timecode
        // field (a first value of 0.0 reads as length 0, a null timecode).
        PacketCase{"FrameBeforeSkeleton", frameBody(42, 1, 0.0f), {"frame 42 [] null"}, ""},
        PacketCase{"FrameWithoutFrameNumber", {'f', 0, 0, 1}, {}, "Invalid frame packet\n"},
        PacketCase{"StartMark", cat({{'m', 's'}, i32(-1), str("take")}), {"mark 1 -1 take"}, ""},
        PacketCase{"EndMark", cat({{'m', 'e'}, i32(7), str("")}), {"mark 2 7 "}, ""},
        PacketCase{"MarkOfUnknownType", cat({{'m', 'x'}, i32(1), str("n")}), {}, ""},
        PacketCase{"MarkCutShort", {'m', 's', 0}, {}, ""},
        PacketCase{"JointAttach", cat({{'j'}, str("hand"), str("prop")}), {"attach hand,prop"}, ""},
        PacketCase{
            "JointAttachOneString", cat({{'j'}, str("hand")}), {}, "Invalid joint attach packet\n"},
        PacketCase{"JointProperty",
                   cat({{'p'}, str("hip"), str("colour"), str("red")}),
                   {"property hip,colour,red"},
                   ""},
        PacketCase{"JointPropertyTwoStrings",
                   cat({{'p'}, str("hip"), str("colour")}),
                   {},
                   "Invalid joint property packet\n"},
        PacketCase{"UnknownType", {'Z', 1, 2}, {}, "VORXClient: Unknown packet type: Z\n"},
        PacketCase{"EmptyAdditionalJoints", {'A', 0, 0}, {"skeleton 0 joints 0 channels "}, ""},
        PacketCase{"InvalidAnimationData",
                   {'a', 0, 3, 0},
                   {"error Invalid animation data packet."},
                   "Couldn't get joint count\n"},
        PacketCase{"InvalidAdditionalJoints",
                   {'A', 0},
                   {"error Invalid additional joints packet."},
                   "Couldn't get joint count\n"}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

// A skeleton may be split: the 'a' packet gives the channel count and the total, and 'A' packets
// bring joints until the total is reached. Only then does the hook run, once, with all joints in
// order of arrival.
TEST_F(VORXClientTest, SkeletonAssembledAcrossPackets)
{
    establish();
    EXPECT_EQ(deliver(animationBody(7, "j", 3, 5)), "");
    EXPECT_TRUE(events.empty());
    // The channel count comes from the 'a' packet, taken once complete.
    deliver(frameBody(1, 0, 0.0f));
    // Three of the five joints have come, so the frame still carries no values although the 'a'
    // packet already named 7 channels.
    EXPECT_EQ(events, (Events{"frame 1 [] null"}));
    events.clear();

    deliver(additionalBody("k", 2));
    EXPECT_EQ(events, (Events{"skeleton 5 joints 7 channels j0;j1;j2;k0;k1;"}));
    ASSERT_EQ(client.last_skeleton.joints.size(), 5u);
    // The last joint, k1, came in the second packet; its transform and parent name show that
    // joints taken from an 'A' packet are read in full.
    EXPECT_EQ(client.last_skeleton.joints[4].transforms.size(), 1u);
    EXPECT_EQ(client.last_skeleton.joints[4].parent_name, "root");

    events.clear();
    deliver(frameBody(2, 7, 1.5f));
    // All 7 floats belong to values now, and with nothing after them the timecode is null.
    EXPECT_EQ(events, (Events{"frame 2 [1.5,1.5,1.5,1.5,1.5,1.5,1.5] null"}));

    // The assembly is empty again: an empty 'A' is an empty skeleton, and
    // frames then carry no values.
    events.clear();
    // With nothing assembled, zero further joints meet a total of zero, so the packet completes an
    // empty skeleton. The channel count drops from 7 to 0, and the next frame's single float is
    // read as the timecode field.
    deliver({'A', 0, 0});
    deliver(frameBody(3, 1, 0.0f));
    EXPECT_EQ(events, (Events{"skeleton 0 joints 0 channels ", "frame 3 [] null"}));
}

// More joints than announced throw away the whole assembly with a message on standard error, but
// without an error hook and without touching the skeleton already in use.
TEST_F(VORXClientTest, TooManyJointsClearsTheAssembly)
{
    establish();
    // A complete skeleton of one joint and 2 channels; its count is what the last frame of this
    // test falls back on.
    deliver(animationBody(2, "j", 1, 1));
    events.clear();

    deliver(animationBody(7, "j", 3, 5));
    // 3 joints are held and 3 more come, 6 against a total of 5.
    EXPECT_EQ(deliver(additionalBody("k", 3)), "Got too many joints\n");
    EXPECT_TRUE(events.empty());
    // Cleared: two more joints are now too many as well, not the rest.
    EXPECT_EQ(deliver(additionalBody("k", 2)), "Got too many joints\n");
    EXPECT_TRUE(events.empty());
    // The channel count is still the last complete skeleton's.
    deliver(frameBody(3, 2, 2.0f));
    // Two values, so the abandoned skeleton's 7 channels never took effect.
    EXPECT_EQ(events, (Events{"frame 3 [2,2] null"}));
}

// A new 'a' packet replaces whatever was being assembled, and a failed one must leave nothing that
// a later one could pick up.
TEST_F(VORXClientTest, EachAnimationPacketStartsAfresh)
{
    establish();
    // An unfinished skeleton, then a failed 'a' whose first joint (with a
    // transform) was read before its second was cut short.
    deliver(animationBody(7, "j", 3, 5));
    Bytes cut = animationBody(2, "x", 2, 2);
    // Takes off the two-byte total and the last 4 bytes of the second joint's record, so the first
    // joint is still whole.
    cut.resize(cut.size() - 6);
    deliver(cut);
    EXPECT_EQ(events, (Events{"error Invalid animation data packet."}));
    EXPECT_FALSE(NkErrorOccurred());
    events.clear();

    deliver(animationBody(2, "n", 2, -1));  // no total: complete at once
    EXPECT_EQ(events, (Events{"skeleton 2 joints 2 channels n0;n1;"}));
    // Exactly one transform: joints left over from the failed packet, or their transforms, would
    // show up as a higher count here or in the line above.
    EXPECT_EQ(client.last_skeleton.joints[1].transforms.size(), 1u);
}

TEST_F(VORXClientTest, FailedAdditionalJointsDropThePartialSkeleton)
{
    establish();
    deliver(animationBody(7, "j", 3, 5));
    Bytes cut = additionalBody("k", 1);
    // One byte less cuts the end of the joint's record.
    cut.resize(cut.size() - 1);
    deliver(cut);
    EXPECT_EQ(events, (Events{"error Invalid additional joints packet."}));
    events.clear();
    // The half-read joint does not count towards the total: one more joint
    // completes no skeleton with a bad joint in it.
    EXPECT_EQ(deliver(additionalBody("k", 1)), "Got too many joints\n");
    EXPECT_TRUE(events.empty());
}

TEST_F(VORXClientTest, FramesUseTheSkeletonsChannelCount)
{
    establish();
    deliver(animationBody(3, "j", 3, 3));
    events.clear();

    // Sent through the server end's own connection and not as hand-made bytes, so that the frame
    // carries a real timecode after its values.
    ASSERT_TRUE(server.connection().sendFramePacket(7, {1.0f, 2.0f, 3.0f},
                                                    VORXClass::Timecode(10, 20, 30, 15)));
    ASSERT_TRUE(server.flushAll());
    ASSERT_TRUE(pump());
    // Cut short after the first value: the rest 0, the timecode null.
    deliver(frameBody(8, 1, 2.5f));
    // The second frame has one float for three channels; the other two must be 0 and not the 2 and
    // 3 of the frame before.
    EXPECT_EQ(events, (Events{"frame 7 [1,2,3] 10:20:30:15", "frame 8 [2.5,0,0] null"}));
}

// A size of zero leaves no room even for a type byte. It is reported through the hook and counts
// as a handled event, and reading goes on with the bytes that follow.
TEST_F(VORXClientTest, ZeroSizeIsReportedAndTheConnectionStays)
{
    establish();
    // Raw bytes, because the size field itself is what is wrong here.
    ASSERT_TRUE(server.sendRaw({0, 0}));
    ASSERT_TRUE(pump());
    EXPECT_EQ(events, (Events{"error Invalid packet received from server."}));
    EXPECT_TRUE(client.isActive());
    EXPECT_FALSE(NkErrorOccurred());

    // A normal packet straight afterwards shows that the client is still in step with the packet
    // boundaries.
    deliver({'1'});
    EXPECT_EQ(events.back(), "onLine 100");
}

// After the header, an end of the stream is an event: pump() returns true and _connectionClosed
// runs. The on-line and streaming flags were set and fall without hooks of their own, so "closed"
// is the only line.
TEST_F(VORXClientTest, ServerClosing)
{
    establish();
    deliverAll("1b");
    events.clear();
    server.closeConnection();
    ASSERT_TRUE(pump());
    EXPECT_EQ(events, (Events{"closed"}));
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(flagsOf(client), "000");
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(VORXClientTest, DisconnectRaisesOnlyConnectionClosed)
{
    establish();
    deliverAll("1b");
    events.clear();
    client.disconnect();
    EXPECT_EQ(events, (Events{"closed"}));
    EXPECT_EQ(flagsOf(client), "000");
    EXPECT_FALSE(client.isConnected());
    // The server end sees the close as well, so disconnect does more than reset the client's own
    // state.
    EXPECT_TRUE(server.clientClosed());

    // A second call finds nothing to close and must not raise the hook again.
    client.disconnect();
    EXPECT_EQ(events.size(), 1u);
}

// The fixture has connected but no header has come. An explicit disconnect raises
// _connectionClosed even so, unlike a header that fails.
TEST_F(VORXClientTest, DisconnectWhileAwaitingHeader)
{
    client.disconnect();
    EXPECT_EQ(events, (Events{"closed"}));
    EXPECT_FALSE(client.isActive());
}

// Builds its own client in place of the fixture's, because the client has to be destroyed while
// the test can still look at the events and the server.
TEST(VORXClientLifetime, DestructorClosesWithoutHooks)
{
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    // Declared before the client, which keeps a pointer to it, so the list outlives the client.
    Events events;
    auto client = std::make_unique<RecordingClient>(&events);
    ASSERT_TRUE(client->connect(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.sendHeader());
    const auto deadline = std::chrono::steady_clock::now() + step_timeout;
    while (!client->checkForEvent(false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(client->isConnected());
    events.clear();

    // When the VORXClient destructor runs, the RecordingClient part is already gone, so a hook
    // called from there could not reach it. The socket must be closed all the same.
    client.reset();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(server.clientClosed());
}

// Each request arrives byte for byte and changes no flag until the server
// answers.
TEST_F(VORXClientTest, RequestsArriveByteForByte)
{
    establish();
    deliver({'1'});
    events.clear();

    client.beginStreaming();
    EXPECT_EQ(server.readPacket(), (Bytes{'b'}));
    // A request only asks. The flag follows the server's answer, which the test delivers on the
    // next line.
    EXPECT_FALSE(client.isStreaming());
    deliver({'b'});

    client.endStreaming();
    EXPECT_EQ(server.readPacket(), (Bytes{'e'}));
    EXPECT_TRUE(client.isStreaming());
    deliver({'e'});

    client.beginRetrieving();
    EXPECT_EQ(server.readPacket(), (Bytes{'r'}));
    EXPECT_FALSE(client.isRetrieving());
    deliver({'r'});

    client.endRetrieving();
    // Ending either mode sends the same 'e'; the server tells them apart by what is running.
    EXPECT_EQ(server.readPacket(), (Bytes{'e'}));
    // This request is never answered, so retrieving stays true to the end and "retrieving 101" is
    // the last event.
    EXPECT_TRUE(client.isRetrieving());

    client.sendMark(VORXClass::StartMarkType, -1, "take 1");
    EXPECT_EQ(server.readPacket(), cat({{'m', 's'}, i32(-1), str("take 1")}));
    // 258 is 0x0102 and must arrive as 0, 0, 1, 2, which would expose a wrong byte order. The
    // empty name still sends its closing zero byte.
    client.sendMark(VORXClass::EndMarkType, 258, "");
    EXPECT_EQ(server.readPacket(), cat({{'m', 'e'}, i32(258), str("")}));
    client.jointAttached("hand", "prop");
    EXPECT_EQ(server.readPacket(), cat({{'j'}, str("hand"), str("prop")}));
    client.setOffLine();
    EXPECT_EQ(server.readPacket(), (Bytes{'0'}));
    EXPECT_TRUE(client.isOnLine());
    client.setOnLine();
    EXPECT_EQ(server.readPacket(), (Bytes{'1'}));
    client.sendRCommand();
    EXPECT_EQ(server.readPacket(), (Bytes{'R'}));
    client.save("session");
    EXPECT_EQ(server.readPacket(), cat({{'s'}, str("session")}));
    // Four different bytes show the order, highest first. The call also returns whether the
    // acknowledgement was sent; on a closed connection it returns false.
    EXPECT_TRUE(client.acknowledgeFrame(0x01020304));
    EXPECT_EQ(server.readPacket(), (Bytes{'F', 1, 2, 3, 4}));

    // None of the calls above may have sent more than the one packet that was read.
    EXPECT_TRUE(server.nothingArrives());
    EXPECT_EQ(events, (Events{"streaming 110", "streaming 100", "retrieving 101"}));
}

TEST_F(VORXClientTest, RequestsOnAClosedConnectionSendNothing)
{
    client.disconnect();
    // The disconnect has recorded "closed"; it is removed so that any line left at the end comes
    // from the requests.
    events.clear();
    client.setOnLine();
    client.setOffLine();
    client.sendRCommand();
    client.save("x");
    client.jointAttached("a", "b");
    EXPECT_FALSE(client.acknowledgeFrame(1));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(NkErrorOccurred());
}

// A send the socket fails (the server end has gone) reports the failure,
// then closes; a later connect starts a fresh connection.
TEST_F(VORXClientTest, FailedSendClosesAndAllowsReconnecting)
{
    establish();
    deliverAll("1b");
    events.clear();
    server.closeConnection();

    testing::internal::CaptureStderr();
    const auto deadline = std::chrono::steady_clock::now() + step_timeout;
    // The first send after the peer has gone usually still succeeds, since the system only buffers
    // it, so the loop sends until one fails. It must not call checkForEvent, which could find the
    // end of the stream first and close by that path.
    while (client.isActive() && std::chrono::steady_clock::now() < deadline) {
        client.sendMark(VORXClass::StartMarkType, 1, "m");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // One message exactly: the first failure makes the client inactive, and that ends the loop.
    EXPECT_EQ(err, "packet send error\n");
    ASSERT_EQ(events.size(), 2u);
    // Only the beginning is compared, because the rest is the system's own text for the error.
    EXPECT_EQ(events[0].rfind("error Error sending data on socket: ", 0), 0u) << events[0];
    EXPECT_EQ(events[1], "closed");
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(flagsOf(client), "000");
    EXPECT_FALSE(NkErrorOccurred());

    // establish() expects the header's hook to be the only event, so the lines of the failed
    // connection have to go first.
    events.clear();
    ASSERT_TRUE(client.connect(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    establish();
    deliver({'1'});
    client.beginStreaming();
    EXPECT_EQ(server.readPacket(), (Bytes{'b'}));
}

// A send that fails because an error was already pending reports that
// error's text; jointAttached is handled like every other request.
TEST_F(VORXClientTest, FailedJointAttachedClosesLikeTheOthers)
{
    establish();
    // Leaves an error pending before the request, which makes the send fail although the socket is
    // sound.
    NkSetError("stale record");
    testing::internal::CaptureStderr();
    client.jointAttached("a", "b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "packet send error\n");
    EXPECT_EQ(events, (Events{"error stale record", "closed"}));
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(client.isConnected());
    // The client has consumed the pending error, so it cannot make a later call fail.
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(VORXClientTest, OversizedRequestIsRefusedAndTheConnectionStays)
{
    establish();
    deliver({'1'});
    events.clear();
    // 70,000 characters are more than a 16-bit size can count, whose limit is 65,535, so the
    // packet cannot be framed. This concerns one request and not the socket, hence an error
    // without a close.
    client.sendMark(VORXClass::StartMarkType, 1, std::string(70000, 'n').c_str());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("error ", 0), 0u);
    // "error " is 6 characters long, so anything above that means there is a message text.
    EXPECT_GT(events[0].size(), 6u);
    EXPECT_TRUE(client.isActive());
    EXPECT_TRUE(client.isOnLine());
    EXPECT_FALSE(NkErrorOccurred());
    // Part of a packet on the wire would put the server out of step; the small mark sent next must
    // be the first thing it reads.
    EXPECT_TRUE(server.nothingArrives());

    client.sendMark(VORXClass::StartMarkType, 2, "ok");
    EXPECT_EQ(server.readPacket(), cat({{'m', 's'}, i32(2), str("ok")}));
}

// Frames share storage for their values between calls; a frame hook that
// polls and receives the next frame must still hold its own values, and the
// next frame its own.
class NestingClient : public VORXClient
{
public:
    // One entry for each frame: its number, its values on entry, and the same values read again
    // just before the hook returns.
    std::vector<std::string> seen;

private:
    void _connectionEstablished() override {}
    void _connectionClosed() override {}
    void _errorOccurred(const char*) override {}
    void _skeletonChanged(const AnimationData&) override {}
    void _onLineChanged() override {}
    void _streamingChanged() override {}
    void _retrievingChanged() override {}
    void _attachJoint(const std::string&, const std::string&) override {}
    void _setJointPropertyValue(const JointPropertyValue&) override {}
    void _markReceived(const Mark&) override {}
    void _frameReceived(int frame, const std::vector<float>& values, const Timecode&) override
    {
        // Turned into text before polling, since the reference may point to storage that the
        // nested call uses too.
        const std::string before = valuesText(values);
        // Only frame 1 polls, until one further event has been handled, so the nesting goes one
        // level deep and frame 2's hook returns at once.
        if (frame == 1) {
            const auto deadline = std::chrono::steady_clock::now() + step_timeout;
            while (!checkForEvent(false) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Recorded after the nested poll, so frame 2 enters the list before frame 1.
        seen.push_back(std::to_string(frame) + " " + before + " " + valuesText(values));
    }
};

TEST(VORXClientFrames, HookThatPollsKeepsItsValues)
{
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    NestingClient client;
    ASSERT_TRUE(client.connect(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    // Header, skeleton and all three frames go out in one send, so frame 2 is on its way when
    // frame 1's hook polls.
    ASSERT_TRUE(server.sendRaw(cat({{'v', 'o', 'r', 'x'},
                                    vorxtest::framed(animationBody(2, "j", 2, 2)),
                                    vorxtest::framed(frameBody(1, 2, 1.5f)),
                                    vorxtest::framed(frameBody(2, 2, 2.5f)),
                                    vorxtest::framed(frameBody(3, 1, 3.5f))})));
    const auto deadline = std::chrono::steady_clock::now() + step_timeout;
    while (client.seen.size() < 3 && client.isActive() &&
           std::chrono::steady_clock::now() < deadline) {
        // Sleeps only when nothing was handled, so packets that are already waiting are taken
        // without delay.
        if (!client.checkForEvent(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Frame 1 still reads 1.5 after frame 2 was handled inside it. Frame 3 has one float for two
    // channels, and its second value must be 0, not a 1.5 or 2.5 left in the shared storage.
    EXPECT_EQ(client.seen,
              (std::vector<std::string>{"2 [2.5,2.5] [2.5,2.5]", "1 [1.5,1.5] [1.5,1.5]",
                                        "3 [3.5,0] [3.5,0]"}));
}

// A refused connection is reported twice over: connect returns false, and the error hook names the
// host and the port. The client stays inactive, and no _connectionClosed follows because nothing
// was ever open.
TEST(VORXClientConnect, NobodyListening)
{
    Events events;
    RecordingClient client(&events);
    const std::string host = vorxtest::nextLoopbackAddress();
    EXPECT_FALSE(client.connect(host.c_str()));
    ASSERT_EQ(events.size(), 1u);
    const std::string prefix = "error Error connecting to " + host + " on port 4161: ";
    EXPECT_EQ(events[0].rfind(prefix, 0), 0u) << events[0];
    // The system's reason follows the prefix. Its wording differs between platforms, so only its
    // presence is checked.
    EXPECT_GT(events[0].size(), prefix.size());
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(NkErrorOccurred());
}

}  // namespace
