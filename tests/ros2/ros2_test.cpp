// vorx-ros2: its mapping (names, axes, units), and the bridge following
// vorx-sim as a Fast DDS reader receives it. Every DDS participant runs in a
// network namespace of this test's own: the test starts itself again under
// `unshare --net`, with only its loopback, which dies with it.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bvh.h"
#include "clipkinematics.h"
#include "ddsnetwork.h"
#include "marksender.h"
#include "outbox.h"
#include "rosmapping.h"
#include "rosreceived.h"
#include "simprocess.h"
#include "support/listeners.h"
#include "support/testserver.h"
#include "toolprocess.h"

using namespace vorxros2;
using namespace vorxtools;
using namespace tooltest;

namespace {

TEST(RosNames, EveryJointNameBecomesADistinctValidFrameId)
{
    struct Case
    {
        std::string name, token;
    } cases[] = {
        {"Hips", "Hips"},     {"left hand", "left_hand"}, {"/root", "root"},
        {"a//b__c", "a_b_c"}, {"naïve", "na_ve"},         {"3rd", "j3rd"},
        {"", "joint"},        {"___", "joint"},           {"end_", "end"},
        {"x.y-z", "x_y_z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rosToken(c.name), c.token) << c.name;
        EXPECT_TRUE(isRosToken(rosToken(c.name))) << c.name;
    }
    for (const char* bad : {"", "3a", "a b", "a__b", "a_", "/a", "ä"})
        EXPECT_FALSE(isRosToken(bad)) << bad;

    // Two alike after the change, and a name already like a numbered one.
    vorx::SkeletonData s;
    for (const char* n : {"arm L", "arm.L", "arm_L_2", "arm_L", "Arm_L"}) {
        vorx::JointData j;
        j.name = n;
        s.joints.push_back(j);
    }
    EXPECT_EQ(frameIds(s, "r1_"),
              (std::vector<std::string>{"r1_arm_L", "r1_arm_L_2", "r1_arm_L_2_2", "r1_arm_L_3",
                                        "r1_Arm_L"}));

    // Nor is a joint ever the world frame its roots hang from.
    vorx::SkeletonData w;
    for (const char* n : {"vorx world", "vorx_world"}) {
        vorx::JointData j;
        j.name = n;
        w.joints.push_back(j);
    }
    EXPECT_EQ(frameIds(w, "", 0, "vorx_world"),
              (std::vector<std::string>{"vorx_world_2", "vorx_world_3"}));
}

TEST(RosNames, NoTwoServersFrameIdsAreAlike)
{
    const auto skeleton = [](std::initializer_list<const char*> names) {
        vorx::SkeletonData s;
        for (const char* n : names) {
            vorx::JointData j;
            j.name = n;
            s.joints.push_back(j);
        }
        return s;
    };
    // On the first server, names like the others' ids; on the others, names
    // that would give those ids.
    struct Case
    {
        std::size_t server;
        vorx::SkeletonData skeleton;
        std::vector<std::string> ids;
    } cases[] = {
        {0,
         skeleton({"s1_Hips", "s1 Hips_2", "s12_x", "js1_Hips", "s1", "s1", "sx_y", "S1_z"}),
         {"p_js1_Hips", "p_js1_Hips_2", "p_js12_x", "p_js1_Hips_3", "p_s1", "p_s1_2", "p_sx_y",
          "p_S1_z"}},
        {1,
         skeleton({"Hips", "Hips", "2", "s1_Hips"}),
         {"p_s1_Hips", "p_s1_Hips_2", "p_s1_j2", "p_s1_s1_Hips"}},
        {12, skeleton({"x"}), {"p_s12_x"}},
    };
    std::set<std::string> all;
    std::size_t count = 0;
    for (const Case& c : cases) {
        const std::vector<std::string> ids = frameIds(c.skeleton, "p_", c.server);
        EXPECT_EQ(ids, c.ids) << "server " << c.server;
        all.insert(ids.begin(), ids.end());
        count += ids.size();
    }
    EXPECT_EQ(all.size(), count);
}

// A joint and its transforms: {rotation (1) or translation (0), axis, channel}.
vorx::JointData jointWith(const char* name, std::initializer_list<std::array<int, 3>> transforms)
{
    vorx::JointData j;
    j.name = name;
    for (const std::array<int, 3>& x : transforms) {
        vorx::Transform t;
        t.type = x[0] ? vorx::TransformType::Rotation : vorx::TransformType::Translation;
        t.axis = vorx::Axis::Value(x[1]);
        t.channel_number = std::int16_t(x[2]);
        j.transforms.push_back(t);
    }
    return j;
}

TEST(RosNames, JointStatesNameEachChannelAndConvertItsUnit)
{
    // Channels 0..5 named by one joint (a channel named twice keeps the
    // first name), 6..7 by none.
    vorx::SkeletonData s;
    s.channel_count = 8;
    s.joints.push_back(jointWith(
        "left hip", {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {1, 0, 3}, {1, 1, 4}, {1, 2, 5}, {1, 0, 0}}));
    const JointStateLayout l = jointStateLayout(s, frameIds(s, ""), 0.25);
    EXPECT_EQ(l.names, (std::vector<std::string>{"left_hip_Xposition", "left_hip_Yposition",
                                                 "left_hip_Zposition", "left_hip_Xrotation",
                                                 "left_hip_Yrotation", "left_hip_Zrotation",
                                                 "channel6", "channel7"}));
    const double r = 3.14159265358979323846 / 180.0;
    EXPECT_EQ(l.factors, (std::vector<double>{0.25, 0.25, 0.25, r, r, r, 1, 1}));

    // Two channels of one kind and axis (a Z-X-Z joint) are named apart.
    vorx::SkeletonData zxz;
    zxz.channel_count = 3;
    zxz.joints.push_back(jointWith("wrist", {{1, 2, 0}, {1, 0, 1}, {1, 2, 2}}));
    EXPECT_EQ(
        jointStateLayout(zxz, frameIds(zxz, ""), 1.0).names,
        (std::vector<std::string>{"wrist_Zrotation", "wrist_Xrotation", "wrist_Zrotation_2"}));
}

TEST(RosAxes, StreamYUpBecomesRosZUpWithTheSameHandedness)
{
    // Stream (x, y, z) is ROS (z, x, y), lengths times the scale.
    const RosVector v = toRos(std::array<double, 3>{{1, 2, 3}}, 0.5);
    EXPECT_EQ(v.x, 1.5);
    EXPECT_EQ(v.y, 0.5);
    EXPECT_EQ(v.z, 1.0);
    // A turn about the stream's up (y) is a turn about ROS's up (z), and so
    // on round the axes; the sign of the angle stays.
    const double h = std::sqrt(0.5);
    struct Case
    {
        int stream_axis;
        RosQuaternion want;
    } cases[] = {{1, {0, 0, h, h}}, {0, {0, h, 0, h}}, {2, {h, 0, 0, h}}};
    for (const Case& c : cases) {
        vorx::SkeletonData s;
        vorx::JointData j;
        j.rotation_order = {{vorx::Axis::X, vorx::Axis::Y, vorx::Axis::Z}};
        vorx::Transform t;
        t.type = vorx::TransformType::Rotation;
        t.axis = vorx::Axis::Value(c.stream_axis);
        j.transforms.push_back(t);
        s.joints.push_back(j);
        s.channel_count = 1;
        const RosQuaternion q = toRos(localTransforms(s, {90.0f})[0].rotation);
        EXPECT_NEAR(q.x, c.want.x, 1e-7) << c.stream_axis;
        EXPECT_NEAR(q.y, c.want.y, 1e-7) << c.stream_axis;
        EXPECT_NEAR(q.z, c.want.z, 1e-7) << c.stream_axis;
        EXPECT_NEAR(q.w, c.want.w, 1e-7) << c.stream_axis;
    }
}

TEST(RosOutbox, EachSkeletonCountsOnceAgainstTheByteBound)
{
    // A skeleton much larger than its frames' values, room for two of them.
    vorx::SkeletonData big;
    big.joints.resize(2000);
    for (std::size_t j = 0; j < big.joints.size(); ++j)
        big.joints[j].name = "a joint with a long name " + std::to_string(j);
    const auto skeleton = std::make_shared<const vorx::SkeletonData>(big);
    const std::size_t room = 2 * Outbox::bytesOf(big) + 1000;
    const auto frame = [](std::shared_ptr<const vorx::SkeletonData> s, int number) {
        Item item;
        item.skeleton = std::move(s);
        item.values.assign(10, 0.0f);
        item.frame = number;
        return item;
    };
    // Frames sharing one skeleton all wait.
    Outbox shared(240, room, 10);
    for (int i = 0; i < 20; ++i) shared.put(frame(skeleton, i));
    EXPECT_EQ(shared.dropped(), 0u);
    // A server sending its skeleton again with each frame: two wait, the newest.
    Outbox resent(240, room, 10);
    for (int i = 0; i < 20; ++i)
        resent.put(frame(std::make_shared<const vorx::SkeletonData>(big), i));
    EXPECT_EQ(resent.dropped(), 18u);
    Item got;
    for (int want : {18, 19}) {
        ASSERT_TRUE(resent.take(&got, std::chrono::milliseconds(0)));
        EXPECT_EQ(got.frame, want);
    }
    EXPECT_FALSE(resent.take(&got, std::chrono::milliseconds(0)));
}

Bvh clip(const char* name)
{
    Bvh bvh;
    std::string error;
    EXPECT_TRUE(readBvhFile(std::string(VORX_SOURCE_DIR) + "/data/bvh/" + name, &bvh, &error))
        << error;
    return bvh;
}

TEST(RosScale, TheGuessMakesEachBundledClipAPersonsHeight)
{
    for (const char* name : {"cmu_small_clip_75f.bvh", "cmu_131_01_mixed_eol.bvh"}) {
        const vorx::SkeletonData s = sentSkeleton(clip(name));
        const std::vector<int> parents = jointParents(s);
        const std::vector<float> rest = worldPositions(s, parents, {});
        float low = rest[1], high = rest[1];
        for (std::size_t i = 1; i < rest.size(); i += 3) {
            low = std::min(low, rest[i]);
            high = std::max(high, rest[i]);
        }
        const double metres = (high - low) * guessScale(s, parents);
        EXPECT_GE(metres, 1.0) << name;
        EXPECT_LE(metres, 2.5) << name;
    }
}

// The bridge publishes what the clip holds: every joint's world position from
// the composed transforms, the joint states and the figure's bones, each for
// the clip frame the simulator sent.
void expectFrameMatchesClip(const Received& got, const Bvh& bvh, double scale, int min_frames)
{
    const std::vector<std::string> ids = frameIds(sentSkeleton(bvh), "");
    int checked = 0;
    for (const TfMessage& tf : got.tf) {
        const auto frame = got.frames.find(tf.stamp);
        const auto js = got.joint_states.find(tf.stamp);
        const auto marker = got.markers.find(tf.stamp);
        if (frame == got.frames.end() || js == got.joint_states.end() ||
            marker == got.markers.end())
            continue;
        bool this_clip = tf.transforms.size() == ids.size();
        for (std::size_t j = 0; j < ids.size() && this_clip; ++j) this_clip = tf.has(ids[j]);
        if (!this_clip) continue;  // the other clip's
        const int clip_frame = frame->second.number % bvh.n_frames;
        const float* values = bvh.frame(clip_frame);
        const std::string where = "stream frame " + std::to_string(frame->second.number);

        std::vector<RosVector> want(ids.size());
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const Vec p = bvhWorldOrigin(bvh, int(j), values);
            want[j] = RosVector{p[2] * scale, p[0] * scale, p[1] * scale};
            const RosVector g = tf.worldPosition(ids[j], "vorx_world");
            ASSERT_NEAR(g.x, want[j].x, 1e-6) << where << " " << ids[j];
            ASSERT_NEAR(g.y, want[j].y, 1e-6) << where << " " << ids[j];
            ASSERT_NEAR(g.z, want[j].z, 1e-6) << where << " " << ids[j];
        }

        // Joint states: a channel each, in the file's channel order.
        std::size_t c = 0;
        ASSERT_EQ(js->second.size(), std::size_t(bvh.channelCount())) << where;
        for (std::size_t j = 0; j < bvh.joints.size(); ++j) {
            for (BvhChannel ch : bvh.joints[j].channels) {
                EXPECT_EQ(js->second[c].first, ids[j] + "_" + bvhChannelName(ch)) << where;
                const double factor = isBvhRotation(ch) ? 3.14159265358979323846 / 180.0 : scale;
                EXPECT_NEAR(js->second[c].second, values[c] * factor, 1e-9)
                    << where << " channel " << c;
                ++c;
            }
        }

        // The figure: a line from each joint's parent to it, in the world frame.
        const Marker& m = marker->second;
        EXPECT_EQ(m.frame_id, "vorx_world");
        EXPECT_EQ(m.type, 5);  // LINE_LIST
        std::size_t p = 0;
        for (std::size_t j = 0; j < bvh.joints.size(); ++j) {
            const int parent = bvh.joints[j].parent;
            if (parent < 0) continue;
            ASSERT_LT(p + 1, m.points.size()) << where;
            for (const auto& pair :
                 {std::make_pair(std::size_t(parent), p), std::make_pair(j, p + 1)}) {
                EXPECT_NEAR(m.points[pair.second].x, want[pair.first].x, 1e-6) << where;
                EXPECT_NEAR(m.points[pair.second].y, want[pair.first].y, 1e-6) << where;
                EXPECT_NEAR(m.points[pair.second].z, want[pair.first].z, 1e-6) << where;
            }
            p += 2;
        }
        EXPECT_EQ(p, m.points.size()) << where;
        ++checked;
    }
    EXPECT_GE(checked, min_frames);
}

TEST(RosBridge, AFastDdsReaderReceivesTheClipAsTheSimulatorSentIt)
{
    TempDir dir;
    const double scale = 0.01;
    const std::string address = vorxtest::nextLoopbackAddress();
    auto sim = std::make_unique<ToolProcess>(
        VORX_SIM_PATH,
        std::vector<std::string>{"--bind", address, "--bvh",
                                 std::string(VORX_SOURCE_DIR) + "/data/bvh/cmu_small_clip_75f.bvh",
                                 "--fps", "60"},
        dir, "sim");
    ASSERT_TRUE(sim->waitForError("listening on", 20.0)) << sim->errors();
    ToolProcess reader(VORX_READER_PATH, {"/vorx"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {address, "--scale", "0.01"}, dir, "bridge");

    // Frames of the first clip, field for field.
    Received got;
    ASSERT_TRUE(
        waitFor(reader, &got, 90.0,
                [](const Received& r) { return r.tf.size() >= 30 && r.frames.size() >= 30; }))
        << "reader:\n"
        << reader.errors() << "\nbridge:\n"
        << bridge.errors();
    const Bvh small = clip("cmu_small_clip_75f.bvh");
    expectFrameMatchesClip(got, small, scale, 10);

    // A mark reaches the reader, and a reader that joins later gets it too.
    ASSERT_TRUE(sendMark(address, 7, "take one"));
    ASSERT_TRUE(waitFor(reader, &got, 60.0, [](const Received& r) {
        return r.marks.count("/vorx 7 take one");
    })) << bridge.errors();
    ToolProcess late(VORX_READER_PATH, {"/vorx"}, dir, "late");
    Received late_got;
    ASSERT_TRUE(waitFor(late, &late_got, 60.0, [](const Received& r) {
        return r.marks.count("/vorx 7 take one");
    })) << late.output();

    // Another skeleton: the server goes, one with another clip comes on the
    // same address; the bridge connects again and publishes the new joints.
    sim.reset();
    sim = std::make_unique<ToolProcess>(
        VORX_SIM_PATH,
        std::vector<std::string>{
            "--bind", address, "--bvh",
            std::string(VORX_SOURCE_DIR) + "/data/bvh/cmu_131_01_mixed_eol.bvh", "--fps", "60"},
        dir, "sim2");
    ASSERT_TRUE(sim->waitForError("listening on", 20.0)) << sim->errors();
    const Bvh other = clip("cmu_131_01_mixed_eol.bvh");
    const std::string new_joint = frameIds(sentSkeleton(other), "")[2];
    ASSERT_TRUE(waitFor(reader, &got, 90.0, [&](const Received& r) {
        int n = 0;
        for (const TfMessage& tf : r.tf) n += tf.has(new_joint);
        return n >= 30;
    })) << bridge.errors();
    expectFrameMatchesClip(got, other, scale, 10);

    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(30.0), 0) << bridge.errors();
    EXPECT_NE(bridge.errors().find("stopped by SIGTERM"), std::string::npos);
}

TEST(RosBridge, AtAFixedRateEachMessageIsAWholeSampledPose)
{
    TempDir dir;
    const std::string address = vorxtest::nextLoopbackAddress();
    ToolProcess sim(
        VORX_SIM_PATH,
        {"--bind", address, "--bvh",
         std::string(VORX_SOURCE_DIR) + "/data/bvh/cmu_small_clip_75f.bvh", "--fps", "60"},
        dir, "sim");
    ASSERT_TRUE(sim.waitForError("listening on", 20.0)) << sim.errors();
    ToolProcess reader(VORX_READER_PATH, {"/vorx"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {address, "--rate", "25", "--scale", "0.01"}, dir, "bridge");
    Received got;
    ASSERT_TRUE(waitFor(reader, &got, 90.0, [](const Received& r) {
        return r.tf.size() >= 20 && r.frames.size() >= 15;
    })) << bridge.errors();
    const std::vector<std::string> ids = frameIds(sentSkeleton(clip("cmu_small_clip_75f.bvh")), "");
    // Every sampled pose whole, one after another, with the frame it was
    // sampled after (the last few may be on their way on the other topic).
    const StampKey last_frame = got.frames.rbegin()->first;
    int checked = 0;
    for (std::size_t i = 0; i < got.tf.size(); ++i) {
        const TfMessage& tf = got.tf[i];
        if (i > 0) {
            EXPECT_GT(tf.stamp, got.tf[i - 1].stamp);
        }
        ASSERT_EQ(tf.transforms.size(), ids.size());
        for (const std::string& id : ids) {
            const RosVector p = tf.worldPosition(id, "vorx_world");
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << id;
        }
        if (tf.stamp > last_frame) continue;
        EXPECT_TRUE(got.frames.count(tf.stamp)) << "no frame number for a sampled pose";
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

// The bridge on server: it connects, gets the header and hears the server
// on-line.
bool acceptBridge(vorxtest::TestServer& server)
{
    return server.accept() && server.sendHeader() && server.connection().sendOnLinePacket() &&
           server.flushAll();
}

TEST(RosBridge, StopsOnSigtermWhileAServerStallsMidPacket)
{
    TempDir dir;
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    ToolProcess bridge(VORX_ROS2_PATH, {server.address()}, dir, "bridge");
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(bridge.waitForError("connected", 60.0)) << bridge.errors();
    // A packet of 16 bytes, of which one comes after its length: the rest never does.
    ASSERT_TRUE(server.sendRaw({0x00, 0x10, 'f'}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(60.0), 0) << bridge.errors();
    EXPECT_NE(bridge.errors().find("stopped by SIGTERM"), std::string::npos) << bridge.errors();
}

// A server that never accepts or one that stalls mid-packet holds back
// neither another server's frames nor the stop.
TEST(RosBridge, AHungOrStalledServerHoldsBackNeitherAnotherServerNorTheStop)
{
    TempDir dir;
    SimProcess sim(dir, {"--fps", "60"}, "sim");
    ASSERT_TRUE(sim.ready) << sim.process.errors();
    enum Kind
    {
        RoomForOne,  // the bridge's first connect completes, the next waits
        QueueFull,   // every connect waits in the kernel's retries
        Stalls,      // a packet of 16 bytes, of which one comes after its length
    };
    for (const Kind kind : {RoomForOne, QueueFull, Stalls}) {
        const std::string tag = "case" + std::to_string(int(kind));
        SCOPED_TRACE(tag);
        const std::string address = vorxtest::nextLoopbackAddress();
        std::unique_ptr<vorxtest::SilentListener> room_for_one;
        std::unique_ptr<vorxtest::SynDroppingListener> queue_full;
        std::unique_ptr<vorxtest::TestServer> stalled;
        if (kind == RoomForOne) {
            room_for_one = std::make_unique<vorxtest::SilentListener>(address, 0);
            ASSERT_TRUE(room_for_one->listening());
        } else if (kind == QueueFull) {
            queue_full = std::make_unique<vorxtest::SynDroppingListener>(address);
            ASSERT_TRUE(queue_full->ready());
        } else {
            stalled = std::make_unique<vorxtest::TestServer>(address);
            ASSERT_TRUE(stalled->listening()) << stalled->error();
        }
        ToolProcess reader(VORX_READER_PATH, {"/vorx/s1"}, dir, "reader_" + tag);
        ToolProcess bridge(VORX_ROS2_PATH, {address, sim.address}, dir, "bridge_" + tag);
        if (kind == Stalls) {
            ASSERT_TRUE(acceptBridge(*stalled));
            ASSERT_TRUE(stalled->sendRaw({0x00, 0x10, 'f'}));
        }
        // Two seconds of the other server's frames, and more.
        Received got;
        EXPECT_TRUE(waitFor(reader, &got, 90.0, [](const Received& r) {
            return r.frame_list.size() >= 120;
        })) << bridge.errors();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(30.0), 0) << bridge.errors();
    }
}

TEST(RosBridge, ASkeletonChangeMidStreamIsPublishedUnderTheNewNames)
{
    TempDir dir;
    const double scale = 0.01;
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    ToolProcess reader(VORX_READER_PATH, {"/vorx"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {server.address(), "--scale", "0.01"}, dir, "bridge");
    ASSERT_TRUE(acceptBridge(server));
    VORXConnection& c = server.connection();

    // One clip's skeleton and frames until the reader has some, then the
    // other's on the same connection; frame k is the clip's frame k % n.
    int number = 0;
    const auto stream = [&](const Bvh& bvh, const std::string& joint) {
        VORXClass::AnimationData skeleton;
        std::string error;
        EXPECT_TRUE(skeletonFromBvh(bvh, &skeleton, &error)) << error;
        EXPECT_TRUE(c.sendAnimationData(skeleton) && c.sendBeginStreamingPacket() &&
                    server.flushAll());
        Received got;
        for (int round = 0; round < 600; ++round) {
            for (int i = 0; i < 5; ++i, ++number) {
                const float* v = bvh.frame(number % bvh.n_frames);
                EXPECT_TRUE(c.sendFramePacket(number, std::vector<float>(v, v + bvh.channelCount()),
                                              VORXClass::Timecode()));
            }
            EXPECT_TRUE(server.flushAll());
            got = parseReceived(reader.output());
            int n = 0;
            for (const TfMessage& tf : got.tf) n += tf.has(joint);
            if (n >= 20) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    };
    const Bvh small = clip("cmu_small_clip_75f.bvh"), other = clip("cmu_131_01_mixed_eol.bvh");
    expectFrameMatchesClip(stream(small, "LeftUpLeg"), small, scale, 10);
    expectFrameMatchesClip(stream(other, "LeftHip"), other, scale, 10);
}

TEST(RosBridge, AJointWhosePoseIsNotFiniteIsLeftOutOfTf)
{
    TempDir dir;
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    ToolProcess reader(VORX_READER_PATH, {"/vorx"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {server.address(), "--scale", "1"}, dir, "bridge");
    ASSERT_TRUE(acceptBridge(server));
    VORXConnection& c = server.connection();

    // a (a root) and b (its child) with a translation and a rotation each,
    // and c, a root without channels.
    VORXClass::AnimationData skeleton;
    skeleton.n_channels = 4;
    for (const char* name : {"a", "b", "c"}) {
        VORXClass::JointData joint;
        joint.name = name;
        joint.parent_name = name[0] == 'b' ? "a" : "";
        joint.rotation_order = {{VORXClass::Axis(1), VORXClass::Axis(2), VORXClass::Axis(3)}};
        if (name[0] != 'c') {
            const std::int16_t first = name[0] == 'a' ? 0 : 2;
            joint.transforms.emplace_back(VORXClass::Transform::TranslationType, VORXClass::Axis(2),
                                          first);
            joint.transforms.emplace_back(VORXClass::Transform::RotationType, VORXClass::Axis(1),
                                          std::int16_t(first + 1));
        }
        skeleton.joints.push_back(joint);
    }
    ASSERT_TRUE(c.sendAnimationData(skeleton) && c.sendBeginStreamingPacket() && server.flushAll());
    const float nan = NAN, inf = INFINITY;
    struct Case
    {
        std::vector<float> values;
        std::set<std::string> on_tf;
    } cases[] = {
        {{nan, 10, 1, 20}, {"b", "c"}},
        {{1, -inf, 1, 20}, {"b", "c"}},
        {{1, 10, inf, 20}, {"a", "c"}},
        {{1, 10, 1, 20}, {"a", "b", "c"}},
    };
    const std::size_t n = sizeof cases / sizeof cases[0];
    Received got;
    std::set<std::size_t> seen;
    for (int round = 0; round < 600 && seen.size() < n; ++round) {
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_TRUE(
                c.sendFramePacket(int(round * n + k), cases[k].values, VORXClass::Timecode()));
        ASSERT_TRUE(server.flushAll());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = parseReceived(reader.output());
        for (const TfMessage& tf : got.tf) {
            const auto frame = got.frames.find(tf.stamp);
            const auto js = got.joint_states.find(tf.stamp);
            if (frame == got.frames.end() || js == got.joint_states.end()) continue;
            const std::size_t k = std::size_t(frame->second.number) % n;
            const std::string where = "frame " + std::to_string(frame->second.number);
            std::set<std::string> on_tf;
            for (const TfEntry& e : tf.transforms) on_tf.insert(e.child);
            EXPECT_EQ(on_tf, cases[k].on_tf) << where;
            if (tf.has("b")) {
                EXPECT_EQ(tf.find("b")->parent, "a") << where;
            }
            // Joint states as received, in their units.
            ASSERT_EQ(js->second.size(), 4u) << where;
            for (std::size_t ch = 0; ch < 4; ++ch) {
                const double want =
                    cases[k].values[ch] * (ch % 2 ? 3.14159265358979323846 / 180.0 : 1.0);
                const double v = js->second[ch].second;
                EXPECT_TRUE(std::isnan(want) ? std::isnan(v) : v == want) << where << " " << ch;
            }
            seen.insert(k);
        }
    }
    EXPECT_EQ(seen.size(), n) << bridge.errors();
}

// The bridge's peak memory (VmHWM) in KiB, or -1.
long peakKib(pid_t pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST(RosBridge, AHugeSkeletonAndAFloodOfFramesAndMarksLeaveItsMemoryBounded)
{
    TempDir dir;
    vorxtest::TestServer server(vorxtest::nextLoopbackAddress());
    ASSERT_TRUE(server.listening()) << server.error();
    ToolProcess reader(VORX_READER_PATH, {"--brief", "/vorx"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {server.address(), "--scale", "0.01"}, dir, "bridge");
    ASSERT_TRUE(acceptBridge(server));
    VORXConnection& c = server.connection();

    // 65,535 channels, the most a skeleton counts; transforms can name only
    // the first 32,768, so the rest are channels no joint names. A tree of
    // 5,461 joints of six transforms each.
    VORXClass::AnimationData skeleton;
    skeleton.n_channels = 65535;
    const int n_joints = 32766 / 6;
    for (int j = 0; j < n_joints; ++j) {
        VORXClass::JointData joint;
        joint.name = "joint " + std::to_string(j);
        joint.parent_name = j == 0 ? "" : "joint " + std::to_string((j - 1) / 2);
        joint.rotation_order = {{VORXClass::Axis(3), VORXClass::Axis(1), VORXClass::Axis(2)}};
        joint.base_translation = VORXClass::Vector3(0, 1, 0);
        for (int k = 0; k < 6; ++k)
            joint.transforms.emplace_back(
                k < 3 ? VORXClass::Transform::TranslationType : VORXClass::Transform::RotationType,
                VORXClass::Axis(1 + k % 3), std::int16_t(6 * j + k));
        skeleton.joints.push_back(joint);
    }
    ASSERT_TRUE(c.sendAnimationData(skeleton) && c.sendBeginStreamingPacket() && server.flushAll())
        << c.lastSendError();
    // Frames as fast as the bridge takes them (each as long as a packet can
    // be; the client fills the rest of the 65,535 with zeros), and marks.
    const std::vector<float> values(16000, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(c.sendFramePacket(i, values, VORXClass::Timecode()));
        ASSERT_TRUE(c.sendMarkPacket(VORXClass::StartMarkType, i, "flood"));
        if (i % 10 == 9) {
            ASSERT_TRUE(server.flushAll());
        }
    }
    // The bridge goes on: the reader gets whole transforms of that skeleton.
    const std::string whole = " " + std::to_string(n_joints) + "\n";
    const auto got = [&] {
        const std::string out = reader.output();
        const std::size_t tf = out.find("\ntf ");
        return tf != std::string::npos && out.find(whole, tf) != std::string::npos;
    };
    for (int i = 0; i < 600 && !got(); ++i) {
        ASSERT_TRUE(c.sendFramePacket(1000 + i, values, VORXClass::Timecode()) &&
                    server.flushAll());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(got()) << bridge.errors();

    EXPECT_TRUE(bridge.running()) << bridge.errors();
    const long peak = peakKib(bridge.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512 * 1024) << "KiB at the most";
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(60.0), 0) << bridge.errors();
}

TEST(RosBridge, SeveralServersKeepTheirTopicsAndFramesApart)
{
    TempDir dir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (const char* name : {"cmu_small_clip_75f.bvh", "cmu_131_01_mixed_eol.bvh"}) {
        sims.emplace_back(new SimProcess(
            dir, {"--bvh", std::string(VORX_SOURCE_DIR) + "/data/bvh/" + name, "--fps", "60"},
            "sim" + std::to_string(sims.size())));
        ASSERT_TRUE(sims.back()->ready) << sims.back()->process.errors();
    }
    ToolProcess reader(VORX_READER_PATH, {"/vorx", "/vorx/s1"}, dir, "reader");
    ToolProcess bridge(VORX_ROS2_PATH, {sims[0]->address, sims[1]->address, "--prefix", "lab_"},
                       dir, "bridge");
    Received got;
    const auto both = [](const Received& r) {
        std::set<std::string> namespaces;
        for (const auto& f : r.frames) namespaces.insert(f.second.ns);
        bool first = false, second = false;
        for (const TfMessage& tf : r.tf) {
            first = first || tf.has("lab_Hips");
            second = second || tf.has("lab_s1_Hips");
        }
        return first && second && namespaces.size() == 2;
    };
    ASSERT_TRUE(waitFor(reader, &got, 90.0, both)) << bridge.errors();
    // Each server's transforms in a message of its own, rooted at the world.
    for (const TfMessage& tf : got.tf) {
        const bool first = tf.has("lab_Hips"), second = tf.has("lab_s1_Hips");
        EXPECT_NE(first, second);
        for (const TfEntry& e : tf.transforms)
            EXPECT_EQ(e.child.compare(0, second ? 7 : 4, second ? "lab_s1_" : "lab_"), 0)
                << e.child;
        EXPECT_EQ(tf.find(first ? "lab_Hips" : "lab_s1_Hips")->parent, "vorx_world");
    }
    // Joint states under each server's namespace, with its own frame ids.
    bool first_states = false, second_states = false;
    for (const auto& js : got.joint_states) {
        if (js.second.empty()) continue;
        first_states = first_states || js.second[0].first == "lab_Hips_Xposition";
        second_states = second_states || js.second[0].first == "lab_s1_Hips_Xposition";
    }
    EXPECT_TRUE(first_states && second_states);
}

TEST(RosBridge, BadCommandLinesExitWithTheUsageCode)
{
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"h", "--prefix", "a b"},
                                                 {"h", "--scale", "0"},
                                                 {"h", "--rate", "x"},
                                                 {"h", "--rate", "1e-12"},
                                                 {"h", "--world-frame", "/world"},
                                                 {"h", "--domain", "999"},
                                                 {"h", "--nope"}}) {
        ToolProcess p(VORX_ROS2_PATH, args, dir, "usage");
        EXPECT_EQ(p.wait(30.0), 1) << (args.empty() ? "" : args.back());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!enterOwnNetwork(&argc, argv, "lo")) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
