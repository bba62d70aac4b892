// vorx::Client as shipped in libvorxclientsdk_cpp (the release flavour),
// against the loopback test server end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpp_interface_fixture.h"
#include "interface_support.h"
#include "support/listeners.h"
#include "vorxsdkclient.h"

namespace {

using vorxtest::Bytes;

// On an idle client waitForEvent must report and return, not block. The two errors come from the
// first two calls; disconnect adds none.
TEST_F(CppInterface, NewClientReportsNotActiveAndDisconnectDoesNothing)
{
    EXPECT_FALSE(client.checkForEvent());
    client.waitForEvent();
    client.disconnect();
    EXPECT_EQ(log, (Log{"error: Not active.", "error: Not active."}));
    EXPECT_FALSE(client.isActive());
}

TEST_F(CppInterface, ConnectWhileActiveLeavesTheConnectionAlone)
{
    connect();
    EXPECT_FALSE(client.connectTo(server.address().c_str()));
    EXPECT_EQ(log, Log{"error: Already active."});
    log.clear();
    // The on-line packet goes over the first connection. That it is still handled proves that the
    // refused second connect neither closed nor replaced it.
    ASSERT_TRUE(server.connection().sendOnLinePacket() && server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_EQ(log, Log{"on-line"});
}

// The message is the same whatever locale the application made global.
TEST_F(CppInterface, FailedConnectReportsTheSocketMessage)
{
    const std::string nobody = vorxtest::nextLoopbackAddress();
    // In force while the message is built, so digit grouping would show up in the port number.
    const vorxtest::GroupingLocale grouping;
    EXPECT_FALSE(client.connectTo(nobody.c_str()));
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 tests for a prefix. The system's own wording after the port is left
    // open.
    EXPECT_EQ(log[0].rfind("error: Error connecting to " + nobody + " on port 4161: ", 0), 0u)
        << log[0];
    EXPECT_FALSE(client.isActive());
}

TEST_F(CppInterface, RequestsBeforeOnLineSendNothing)
{
    // Stops after the header: the client is connected but the server has not gone on-line, which
    // is the state these four requests must refuse.
    connect();
    client.beginStreaming();
    client.endStreaming();
    client.sendStartMark(1, "take");
    client.sendEndMark(1, "take");
    // One line for each of the four calls; the silent server below shows that the refusals were
    // not merely reported after sending.
    EXPECT_EQ(log, Log(4, "error: Server is not on-line."));
    EXPECT_TRUE(server.nothingArrives());
}

TEST_F(CppInterface, JointAttachedNeedsTheHeaderButNotOnLine)
{
    // Connects by hand so as to stop before the header. The accepted socket alone doesn't count as
    // connected for this call.
    ASSERT_TRUE(client.connectTo(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    client.jointAttached("hand", "prop");
    EXPECT_EQ(log, Log{"error: Not connected."});
    EXPECT_TRUE(server.nothingArrives());
    log.clear();

    ASSERT_TRUE(server.sendHeader());
    // Handling the header is what lifts the refusal; no on-line packet is ever sent in this test.
    ASSERT_TRUE(handle());
    client.jointAttached("hand", "prop");
    // The letter j, then both names, each closed by a zero byte that also separates them.
    EXPECT_EQ(server.readPacket(), (Bytes{'j', 'h', 'a', 'n', 'd', 0, 'p', 'r', 'o', 'p', 0}));
    EXPECT_EQ(log, Log{"established"});
}

// The client's streaming flag may lag behind the server (its 'b' may be on
// the way), so the end request goes out while on-line whatever the flag says.
TEST_F(CppInterface, EndStreamingWhileOnLineSendsTheRequestEvenWhenNotStreaming)
{
    connectOnLine();
    client.beginStreaming();
    EXPECT_EQ(server.readPacket(), Bytes{'b'});
    // The request went out but the server end doesn't answer it here, so the flag stays false and
    // the end request is tested in just that state.
    EXPECT_FALSE(client.isStreaming());
    client.endStreaming();
    EXPECT_EQ(server.readPacket(), Bytes{'e'});
    EXPECT_TRUE(log.empty());
}

TEST_F(CppInterface, ServerEventsReachTheirHooks)
{
    connectOnLine();
    VORXConnection& c = server.connection();
    // The start and the end mark leave the same log line, so this shows that both arrive, but not
    // that they can be told apart.
    ASSERT_TRUE(c.sendMarkPacket(VORXClass::StartMarkType, 7, "take") &&
                c.sendMarkPacket(VORXClass::EndMarkType, 7, "take") &&
                c.sendJointAttachPacket("hand", "prop") &&
                c.sendJointPropertyPacket("hand", "colour", "red") && c.sendOffLinePacket() &&
                server.flushAll());
    ASSERT_TRUE(handle(5));
    EXPECT_EQ(log, (Log{"mark 7 take", "mark 7 take", "attach hand prop",
                        "property hand colour red", "off-line"}));
}

TEST_F(CppInterface, SkeletonAndTimecodesArriveInThePublicTypes)
{
    connectOnLine();
    // The parent "hips" is not in this packet; the name must be passed on as received, without a
    // lookup. The raw channel number 65535 must come out as -1.
    const vorxtest::RawJoint spine{"spine",
                                   "zxy",
                                   {{'r', 'y', 7}, {'t', 'z', 65535}},
                                   {1.5f, 0.0f, -2.0f},
                                   {10.0f, 20.0f, 30.0f},
                                   "hips"};
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(8, {spine})));
    ASSERT_TRUE(handle());
    ASSERT_EQ(log, Log{"skeleton"});
    ASSERT_EQ(client.skeleton.joints.size(), 1u);
    // Taken from the packet: the single joint has just two transforms.
    EXPECT_EQ(client.skeleton.channel_count, 8);
    const vorx::JointData& joint = client.skeleton.joints[0];
    EXPECT_EQ(joint.name, "spine");
    EXPECT_EQ(joint.parent_name, "hips");
    // The axes are numbered x 0, y 1, z 2, so "zxy" gives 2, 0, 1.
    EXPECT_EQ(int(joint.rotation_order[0]), 2);
    EXPECT_EQ(int(joint.rotation_order[1]), 0);
    EXPECT_EQ(int(joint.rotation_order[2]), 1);
    ASSERT_EQ(joint.transforms.size(), 2u);
    EXPECT_EQ(joint.transforms[0].type, vorx::TransformType::Rotation);
    EXPECT_EQ(joint.transforms[0].axis, vorx::Axis::Y);
    EXPECT_EQ(joint.transforms[0].channel_number, 7);
    EXPECT_EQ(joint.transforms[1].type, vorx::TransformType::Translation);
    EXPECT_EQ(joint.transforms[1].axis, vorx::Axis::Z);
    EXPECT_EQ(joint.transforms[1].channel_number, -1);
    EXPECT_EQ(joint.base_translation.x, 1.5f);
    EXPECT_EQ(joint.base_translation.y, 0.0f);
    EXPECT_EQ(joint.base_translation.z, -2.0f);
    EXPECT_EQ(joint.base_rotation.z, 30.0f);
    log.clear();

    // Eight values, to match the skeleton's channel count.
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(server.connection().sendFramePacket(3, values, VORXClass::Timecode()) &&
                server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_EQ(client.values, values);
    // A default Timecode shows as 255 in all four fields.
    EXPECT_EQ(client.timecode.hours, 255);
    EXPECT_EQ(client.timecode.minutes, 255);
    EXPECT_EQ(client.timecode.seconds, 255);
    EXPECT_EQ(client.timecode.frames, 255);

    ASSERT_TRUE(
        server.connection().sendFramePacket(4, values, VORXClass::Timecode(10, 20, 30, 5)) &&
        server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_EQ(client.timecode.hours, 10);
    EXPECT_EQ(client.timecode.minutes, 20);
    EXPECT_EQ(client.timecode.seconds, 30);
    EXPECT_EQ(client.timecode.frames, 5);
    EXPECT_EQ(log, (Log{"frame 3", "frame 4"}));
}

TEST_F(CppInterface, SamplingAnswersOnlyWhenEnabledAndStreaming)
{
    connectOnLine();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(12, vorxtest::fourChannelJoints(3))));
    ASSERT_TRUE(handle());
    // One odd value in a vector of the wrong size: a refused sample must leave both as they are,
    // and a successful one must replace them with 12 values.
    std::vector<float> values{42.0f};
    EXPECT_EQ(client.sampleChannelCount(), 0);
    EXPECT_FALSE(client.sample(values, 0.01f));

    // Sampling is turned on after the skeleton came, and its 12 channels must be known at once.
    client.setSamplingEnabled(true);
    EXPECT_EQ(client.sampleChannelCount(), 12);
    EXPECT_FALSE(client.sample(values, 0.01f));  // not streaming
    EXPECT_EQ(values, std::vector<float>{42.0f});

    ASSERT_TRUE(server.connection().sendBeginStreamingPacket() && server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_FALSE(client.sample(values, 0.01f));  // no frame yet
    EXPECT_EQ(values, std::vector<float>{42.0f});

    ASSERT_TRUE(server.connection().sendFramePacket(1, std::vector<float>(12, 0.5f),
                                                    VORXClass::Timecode()) &&
                server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_TRUE(client.sample(values, 0.01f));
    EXPECT_EQ(values, std::vector<float>(12, 0.5f));

    client.setSamplingEnabled(false);
    // Streaming goes on and a frame is stored, so the refusal comes from the switch alone.
    EXPECT_FALSE(client.sample(values, 0.01f));
    EXPECT_EQ(client.sampleChannelCount(), 0);
}

// A new skeleton is copied for the sampler, and the sampler emptied, before
// the application's hook; a frame is stored before the application's hook.
TEST_F(CppInterface, SampleFromInsideTheHooksSeesTheNewSkeletonAndTheNewFrame)
{
    // Turned on before the skeleton arrives, the other order than in the test above.
    client.setSamplingEnabled(true);
    connectStreaming(3);

    std::vector<float> sampled;
    bool sampled_in_frame = false;
    // The hooks hold references to locals of this test, so they are valid just for events handled
    // before it ends.
    client.on_frame = [&] { sampled_in_frame = client.sample(sampled, 0.0f); };
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(server.connection().sendFramePacket(1, values, VORXClass::Timecode()) &&
                server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_TRUE(sampled_in_frame);
    EXPECT_EQ(sampled, values);

    int count_in_skeleton = -1;
    // Starts as true, and the count as -1, so that neither expected result can be there unless the
    // hook has run.
    bool sampled_in_skeleton = true;
    client.on_skeleton = [&] {
        count_in_skeleton = client.sampleChannelCount();
        sampled_in_skeleton = client.sample(sampled, 0.0f);
    };
    // Shrinks the skeleton from 12 channels to 8 while streaming goes on. The stored frame still
    // has 12 values and no longer fits, so sampling must fail until a frame for the new skeleton
    // comes.
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(8, vorxtest::fourChannelJoints(2))));
    ASSERT_TRUE(handle());
    EXPECT_EQ(count_in_skeleton, 8);
    EXPECT_FALSE(sampled_in_skeleton);
}

TEST_F(CppInterface, DisconnectWhileStreamingRaisesOnlyConnectionClosed)
{
    connectStreaming(1);
    client.disconnect();
    // The on-line and streaming flags fall as well, but without their own log lines: the
    // application must take "closed" as the end of both.
    EXPECT_EQ(log, Log{"closed"});
    EXPECT_FALSE(client.isOnLine());
    EXPECT_FALSE(client.isStreaming());
    EXPECT_FALSE(client.isActive());
    EXPECT_TRUE(server.clientClosed());
}

TEST_F(CppInterface, RetrievingChangesCallNoHook)
{
    connectOnLine();
    ASSERT_TRUE(server.connection().sendBeginRetrievingPacket() &&
                server.connection().sendEndPacket() && server.flushAll());
    // Waits until both events are handled; without that an empty log would prove nothing.
    ASSERT_TRUE(handle(2));
    EXPECT_TRUE(log.empty());
}

// The release library writes only the lines that every flavour writes.
class CppInterfaceDiagnostics : public CppInterface,
                                public ::testing::WithParamInterface<vorxtest::DiagnosticCase>
{
};

TEST_P(CppInterfaceDiagnostics, ReleaseLibraryWritesOnlyTheCommonLines)
{
    const vorxtest::DiagnosticCase& c = GetParam();
    connectOnLine();
    for (const Bytes& body : c.bodies) ASSERT_TRUE(server.sendPacket(body));
    bool handled = false;
    // Runs the same cases as the checked library's test but compares them with the release text,
    // so a new diagnostic needs both expectations.
    EXPECT_EQ(vorxtest::stderrOf([&] { handled = handle(int(c.bodies.size())); }), c.release);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(client.isActive());
}

INSTANTIATE_TEST_SUITE_P(Lines, CppInterfaceDiagnostics,
                         ::testing::ValuesIn(vorxtest::diagnosticCases()));

TEST_F(CppInterface, RefusedConnectWritesNothing)
{
    const std::string nobody = vorxtest::nextLoopbackAddress();  // nothing listens there
    // Starts as true so that a false afterwards comes from the call itself.
    bool connected = true;
    EXPECT_EQ(vorxtest::stderrOf([&] { connected = client.connectTo(nobody.c_str()); }), "");
    EXPECT_FALSE(connected);
}

TEST_F(CppInterface, DestroyingAConnectedClientCallsNoHook)
{
    ASSERT_TRUE(server.listening()) << server.error();
    // Declared before the client that holds a pointer to it, so the log outlives the client
    // however the test ends.
    Log own_log;
    // The fixture's client is a member and can't be destroyed in the middle of a test, hence one
    // of the test's own.
    auto own = std::make_unique<Recorder>(&own_log);
    ASSERT_TRUE(own->connectTo(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(vorxtest::handleEvents([&] { return own->checkForEvent(); }));
    own.reset();
    // No "closed" line, unlike after disconnect, yet the server end sees the connection close.
    EXPECT_EQ(own_log, Log{"established"});
    EXPECT_TRUE(server.clientClosed());
}

}  // namespace
