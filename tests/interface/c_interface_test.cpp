// The C interface as shipped in libvorxclientsdk_c (the checked flavour),
// against the loopback test server end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "interface_support.h"
#include "vorxclient_c.h"

namespace {

using vorxtest::Bytes;
using Log = std::vector<std::string>;

// What the skeleton accessors gave inside the skeleton-changed callback.
struct SeenJoint
{
    // Strings rather than pointers: the tests compare these after the callback has returned, so
    // the text is copied while the skeleton can still be read.
    std::string name;
    std::string parent_name;
    // Filled by one accessor call with the axes in the order of the joint's letters: "zxy" becomes
    // 2, 0, 1.
    VORXAxis order[3];
    // types, axes and channels run in parallel: entry t of each describes transform t of the
    // joint.
    std::vector<VORXTransformType> types;
    std::vector<VORXAxis> axes;
    std::vector<int> channels;
    float base_translation[3];
    float base_rotation[3];
};

// The user data of a recorded client: every callback appends a line.
struct Recorder
{
    // -1 means that there is no client to destroy. Callbacks receive nothing but the user data, so
    // those that query the client take its handle from here.
    VORXClientHandle handle = -1;
    // Tests compare the whole log, so an unexpected callback or a changed order fails them as
    // surely as a missing line.
    Log log;
    // Stays -1 until a skeleton callback has run, which tells "never called" from a skeleton with
    // 0 channels.
    int channel_count = -1;
    std::vector<SeenJoint> joints;
    // Holds the latest frame alone, since onFrame overwrites it; earlier frames survive just as
    // log lines.
    std::vector<float> values;
    std::vector<int> timecode;
    // Sampling from inside the frame callback.
    int sample_capacity = 0;
    // -1 until onFrame has sampled; 0 would mean that the library was asked and gave nothing.
    int sampled_in_frame = -1;
    std::vector<float> sampled;
};

// Valid only for clients created with a Recorder as user data. A client created with nullptr must
// not get a callback that goes through here, as the reference would be bound to null.
Recorder& recorder(void* user_data)
{
    return *static_cast<Recorder*>(user_data);
}

void onError(void* u, const char* message)
{
    recorder(u).log.push_back(std::string("error: ") + message);
}
void onEstablished(void* u)
{
    recorder(u).log.push_back("established");
}
void onClosed(void* u)
{
    recorder(u).log.push_back("closed");
}

// Reads the whole skeleton while the callback runs, because the accessors assert when the client
// has no skeleton data, as the death tests show. The three values beyond the loops, such as the
// channel count, come from the client itself and not from counting transforms.
void onSkeleton(void* u)
{
    Recorder& r = recorder(u);
    r.log.push_back("skeleton");
    r.channel_count = vorx_client_get_channel_count(r.handle);
    // Without this a second skeleton would be appended to the first and the joint indexes in the
    // tests would be off.
    r.joints.clear();
    for (int j = 0; j < vorx_client_get_joint_count(r.handle); ++j) {
        SeenJoint seen;
        seen.name = vorx_client_get_joint_name(r.handle, j);
        seen.parent_name = vorx_client_get_parent_joint_name(r.handle, j);
        vorx_client_get_joint_rotation_order(r.handle, j, seen.order);
        for (int t = 0; t < vorx_client_get_joint_transform_count(r.handle, j); ++t) {
            seen.types.push_back(vorx_client_get_joint_transform_type(r.handle, j, t));
            seen.axes.push_back(vorx_client_get_joint_transform_axis(r.handle, j, t));
            seen.channels.push_back(vorx_client_get_joint_transform_channel_number(r.handle, j, t));
        }
        vorx_client_get_joint_base_translation(r.handle, j, seen.base_translation);
        vorx_client_get_joint_base_rotation(r.handle, j, seen.base_rotation);
        r.joints.push_back(seen);
    }
}

void onAttach(void* u, const char* first, const char* second)
{
    recorder(u).log.push_back(std::string("attach ") + first + " " + second);
}

void onProperty(void* u, const char* joint, const char* property, const char* value)
{
    recorder(u).log.push_back(std::string("property ") + joint + " " + property + " " + value);
}

void onLine(void* u)
{
    Recorder& r = recorder(u);
    // The callback brings no state with it, so the line records what the client answers at that
    // moment. This also checks that the flag has changed before the callback runs.
    r.log.push_back(vorx_client_is_on_line(r.handle) ? "on-line" : "off-line");
}

void onStreaming(void* u)
{
    Recorder& r = recorder(u);
    r.log.push_back(vorx_client_is_streaming(r.handle) ? "streaming" : "not streaming");
}

void onFrame(void* u, int frame, int value_count, const float* values, int timecode_count,
             const int* timecode)
{
    Recorder& r = recorder(u);
    r.log.push_back("frame " + std::to_string(frame));
    // Copies both arrays by their counts, so tests can compare them once the library's call is
    // over.
    r.values.assign(values, values + value_count);
    r.timecode.assign(timecode, timecode + timecode_count);
    // Off unless a test sets a capacity, so the other tests don't sample while a frame is being
    // handled.
    if (r.sample_capacity > 0) {
        // The array must have its full size before the call, since the library writes through a
        // plain pointer. The -1.0f filling marks the slots it left alone.
        r.sampled.assign(std::size_t(r.sample_capacity), -1.0f);
        r.sampled_in_frame =
            vorx_client_sample(r.handle, r.sampled.data(), r.sample_capacity, 0.0f);
    }
}

void onMark(void* u, int number, const char* name)
{
    recorder(u).log.push_back("mark " + std::to_string(number) + " " + name);
}

// The setters take no user data: the pointer given at creation serves all the callbacks. A test
// may set one again afterwards to replace just that one, as the tests with throwing callbacks do.
void installAll(VORXClientHandle h)
{
    vorx_client_set_error_occurred_callback(h, onError);
    vorx_client_set_connection_established_callback(h, onEstablished);
    vorx_client_set_connection_closed_callback(h, onClosed);
    vorx_client_set_skeleton_changed_callback(h, onSkeleton);
    vorx_client_set_attach_joint_callback(h, onAttach);
    vorx_client_set_set_joint_property_value_callback(h, onProperty);
    vorx_client_set_on_line_changed_callback(h, onLine);
    vorx_client_set_streaming_changed_callback(h, onStreaming);
    vorx_client_set_frame_received_callback(h, onFrame);
    vorx_client_set_mark_received_callback(h, onMark);
}

// Every test leaves the process-wide handle table empty (all slots free), so
// that the handle numbers of each test are predictable.
class CInterface : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The handle is stored before any callback is installed, because onSkeleton, onLine,
        // onStreaming and onFrame use it. The client keeps a pointer to r, which stays valid
        // because TearDown destroys the client before the fixture's members go.
        r.handle = vorx_create_client(&r);
        installAll(r.handle);
    }
    void TearDown() override
    {
        // A test that destroys the client itself sets the handle to -1, otherwise the same handle
        // would be destroyed twice.
        if (r.handle >= 0) vorx_client_destroy(r.handle);
    }

    // n counts events, not callbacks: the header and each packet count as one, even where no
    // callback answers them. The C call's 1 is turned into the bool that the polling helper wants.
    bool handle(int n = 1)
    {
        return vorxtest::handleEvents([this] { return vorx_client_check_for_event(r.handle) == 1; },
                                      n);
    }
    // Takes the client through the order the protocol needs: connect, accept, header, then the
    // on-line packet. It returns void because the ASSERT macros leave the function with a plain
    // return.
    void connectOnLine()
    {
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_EQ(vorx_client_connect_to(r.handle, server.address().c_str()), 1);
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.sendHeader());
        ASSERT_TRUE(server.connection().sendOnLinePacket() && server.flushAll());
        ASSERT_TRUE(handle(2));
        ASSERT_EQ(r.log, (Log{"established", "on-line"}));
        // From here on a test sees just the lines that its own steps cause.
        r.log.clear();
    }
    // Needs connectOnLine first, as it sends over the accepted connection. Each joint brings four
    // channels, so 10 joints make a skeleton of 40.
    void startStreaming(int n_joints)
    {
        ASSERT_TRUE(server.sendPacket(
            vorxtest::animationPacket(4 * n_joints, vorxtest::fourChannelJoints(n_joints))));
        ASSERT_TRUE(server.connection().sendBeginStreamingPacket() && server.flushAll());
        ASSERT_TRUE(handle(2));
        ASSERT_EQ(r.log, (Log{"skeleton", "streaming"}));
        r.log.clear();
    }

    vorxtest::TestServer server{vorxtest::nextLoopbackAddress()};
    Recorder r;
};

// The fixture's client holds slot 0, so the next two get 1 and 2. Destroying 1 makes it the lowest
// free slot and it is given out again; with 0 to 2 taken, the next client gets 3.
TEST_F(CInterface, HandlesTakeTheLowestFreeSlotAndTheTableNeverShrinks)
{
    ASSERT_EQ(r.handle, 0);
    EXPECT_EQ(vorx_create_client(nullptr), 1);
    EXPECT_EQ(vorx_create_client(nullptr), 2);
    vorx_client_destroy(1);
    EXPECT_EQ(vorx_create_client(nullptr), 1);
    EXPECT_EQ(vorx_create_client(nullptr), 3);
    // Destroys the fixture's client too. The new one created below shows that slot 0 is free again
    // and gives TearDown a live handle.
    for (VORXClientHandle h = 0; h < 4; ++h) vorx_client_destroy(h);
    r.handle = vorx_create_client(&r);
    EXPECT_EQ(r.handle, 0);
}

TEST_F(CInterface, StateErrorsReachTheErrorCallback)
{
    // Reports failure twice, by returning 0 and through the callback. The two calls after it
    // return nothing, so the callback is their sole report.
    EXPECT_EQ(vorx_client_check_for_event(r.handle), 0);
    vorx_client_begin_streaming(r.handle);
    vorx_client_joint_attached(r.handle, "hand", "prop");
    EXPECT_EQ(r.log, (Log{"error: Not active.", "error: Server is not on-line.",
                          "error: Not connected."}));
}

TEST_F(CInterface, EndStreamingWhileOnLineButNotStreamingSendsTheRequest)
{
    connectOnLine();
    vorx_client_end_streaming(r.handle);
    // No begin request went out and no streaming packet came in, yet the one-letter end request
    // must be sent.
    EXPECT_EQ(server.readPacket(), Bytes{'e'});
    vorx_client_send_start_mark(r.handle, -1, "take");
    // The mark number travels as four bytes after the type letter. -1 is 0xFF in all four, so this
    // case says nothing about byte order; the name ends with a zero byte.
    EXPECT_EQ(server.readPacket(),
              (Bytes{'m', 's', 0xFF, 0xFF, 0xFF, 0xFF, 't', 'a', 'k', 'e', 0}));
    EXPECT_TRUE(r.log.empty());
}

TEST_F(CInterface, SkeletonAccessorsInsideTheCallback)
{
    connectOnLine();
    const vorxtest::RawJoint hips{"hips", "xyz", {{'t', 'x', 0}}, {0, 90, 0}, {0, 0, 0}, ""};
    // Covers what hips doesn't: a parent, two transforms, a mixed rotation order and the raw
    // channel number 65535, which the accessor must give as -1.
    const vorxtest::RawJoint spine{
        "spine", "zxy", {{'r', 'y', 7}, {'t', 'z', 65535}}, {1.5f, 0, -2.0f}, {10.0f, 20.0f, 30.0f},
        "hips"};
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(8, {hips, spine})));
    ASSERT_TRUE(handle());
    ASSERT_EQ(r.log, Log{"skeleton"});
    // The packet's own figure: the two joints have just three transforms between them, so a count
    // made from those would not give 8.
    EXPECT_EQ(r.channel_count, 8);
    ASSERT_EQ(r.joints.size(), 2u);
    EXPECT_EQ(r.joints[0].name, "hips");
    EXPECT_EQ(r.joints[0].parent_name, "");
    EXPECT_EQ(r.joints[0].base_translation[1], 90.0f);
    const SeenJoint& j = r.joints[1];
    EXPECT_EQ(j.name, "spine");
    EXPECT_EQ(j.parent_name, "hips");
    EXPECT_EQ(j.order[0], 2);
    EXPECT_EQ(j.order[1], 0);
    EXPECT_EQ(j.order[2], 1);
    EXPECT_EQ(j.types, (std::vector<VORXTransformType>{VORX_ROTATION_TRANSFORM,
                                                       VORX_TRANSLATION_TRANSFORM}));
    EXPECT_EQ(j.axes, (std::vector<VORXAxis>{VORX_Y_AXIS, VORX_Z_AXIS}));
    EXPECT_EQ(j.channels, (std::vector<int>{7, -1}));
    EXPECT_EQ(j.base_translation[0], 1.5f);
    EXPECT_EQ(j.base_translation[1], 0.0f);
    EXPECT_EQ(j.base_translation[2], -2.0f);
    EXPECT_EQ(j.base_rotation[0], 10.0f);
    EXPECT_EQ(j.base_rotation[2], 30.0f);
}

TEST_F(CInterface, FrameCallbackGetsValuesAndFourTimecodeInts)
{
    connectOnLine();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(4, vorxtest::fourChannelJoints(1))));
    const std::vector<float> values{1.0f, -2.0f, 3.5f, 0.0f};
    // A default Timecode arrives as 255 in all four fields. The frame is delivered although no
    // begin-streaming packet was sent.
    ASSERT_TRUE(server.connection().sendFramePacket(9, values, VORXClass::Timecode()) &&
                server.flushAll());
    ASSERT_TRUE(handle(2));
    EXPECT_EQ(r.values, values);
    EXPECT_EQ(r.timecode, (std::vector<int>{255, 255, 255, 255}));
    ASSERT_TRUE(
        server.connection().sendFramePacket(10, values, VORXClass::Timecode(10, 20, 30, 5)) &&
        server.flushAll());
    ASSERT_TRUE(handle());
    EXPECT_EQ(r.timecode, (std::vector<int>{10, 20, 30, 5}));
    EXPECT_EQ(r.log, (Log{"skeleton", "frame 9", "frame 10"}));
}

TEST_F(CInterface, SamplingEnabledByAnyNonZeroValue)
{
    connectOnLine();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(40, vorxtest::fourChannelJoints(10))));
    ASSERT_TRUE(handle());
    // The skeleton has already arrived, but with sampling off the count is 0. Turning sampling on
    // later must still find its 40 channels, without a new skeleton.
    EXPECT_EQ(vorx_client_sample_channel_count(r.handle), 0);
    vorx_client_set_sampling_enabled(r.handle, 2);
    EXPECT_EQ(vorx_client_sample_channel_count(r.handle), 40);
    vorx_client_set_sampling_enabled(r.handle, 0);
    EXPECT_EQ(vorx_client_sample_channel_count(r.handle), 0);
}

// capacity is what the caller tells the library, written is the number of values it must copy: the
// smaller of capacity and 40, and 0 for a negative capacity.
struct CapacityCase
{
    int capacity;
    int written;
};

class CInterfaceSample : public CInterface, public ::testing::WithParamInterface<CapacityCase>
{
};

// 40 channels streamed; the caller's array has 64 slots whatever capacity
// says, so that a write beyond capacity would show.
TEST_P(CInterfaceSample, CopiesAtMostCapacityValues)
{
    const CapacityCase c = GetParam();
    connectOnLine();
    // -7.0f can't be mistaken for data, since the frame's values run from 0 to 9.75.
    std::vector<float> array(64, -7.0f);
    vorx_client_set_sampling_enabled(r.handle, 1);
    EXPECT_EQ(vorx_client_sample(r.handle, array.data(), c.capacity, 0.01f), 0);  // not streaming
    startStreaming(10);
    EXPECT_EQ(vorx_client_sample(r.handle, array.data(), c.capacity, 0.01f), 0);  // no frame yet
    EXPECT_EQ(array, std::vector<float>(64, -7.0f));

    std::vector<float> values(40);
    // Multiples of 0.25 are exact in a float, so the comparisons below can demand equality.
    for (int i = 0; i < 40; ++i) values[std::size_t(i)] = 0.25f * float(i);
    // Set after the streaming start, so onFrame samples during this one frame. Its own capacity of
    // 64 is independent of the case under test and must yield all 40 channels.
    r.sample_capacity = 64;
    ASSERT_TRUE(server.connection().sendFramePacket(1, values, VORXClass::Timecode()) &&
                server.flushAll());
    ASSERT_TRUE(handle());
    // Inside the frame callback the frame is already stored.
    ASSERT_EQ(r.sampled_in_frame, 40);
    // The library fills the first 40 of 64 slots, so the rest is left out of the comparison.
    EXPECT_EQ(std::vector<float>(r.sampled.begin(), r.sampled.begin() + 40), values);

    EXPECT_EQ(vorx_client_sample(r.handle, array.data(), c.capacity, 0.0f), c.written);
    // With capacity 16, index 15 must hold 3.75 and index 16 must still hold -7.0f; with capacity
    // 64 the change comes between index 39 and 40.
    for (int i = 0; i < 64; ++i) {
        const float expected = i < c.written ? values[std::size_t(i)] : -7.0f;
        EXPECT_EQ(array[std::size_t(i)], expected) << "index " << i;
    }

    // The client is still streaming and has had a frame, so the switch alone must make the call
    // return 0 and leave the array as it was.
    vorx_client_set_sampling_enabled(r.handle, 0);
    std::fill(array.begin(), array.end(), -7.0f);
    EXPECT_EQ(vorx_client_sample(r.handle, array.data(), c.capacity, 0.0f), 0);
    EXPECT_EQ(array, std::vector<float>(64, -7.0f));
}

// Below the channel count, above it, equal to it, zero and negative.
INSTANTIATE_TEST_SUITE_P(Capacities, CInterfaceSample,
                         ::testing::Values(CapacityCase{16, 16}, CapacityCase{64, 40},
                                           CapacityCase{40, 40}, CapacityCase{0, 0},
                                           CapacityCase{-5, 0}));

// Received data never stops the program: a client without callbacks takes
// every kind of event in the checked library.
TEST_F(CInterface, EventsWithoutCallbackAreSkipped)
{
    // A second client beside the fixture's, which stays unconnected here. Null user data does no
    // harm because no callback is installed to receive it.
    const VORXClientHandle bare = vorx_create_client(nullptr);
    ASSERT_EQ(vorx_client_check_for_event(bare), 0);  // "Not active." to no callback
    ASSERT_EQ(vorx_client_connect_to(bare, server.address().c_str()), 1);
    ASSERT_TRUE(server.accept());
    VORXConnection& c = server.connection();
    ASSERT_TRUE(server.sendHeader() && c.sendOnLinePacket() &&
                server.sendPacket(vorxtest::animationPacket(4, vorxtest::fourChannelJoints(1))) &&
                c.sendBeginStreamingPacket() &&
                c.sendFramePacket(1, {1, 2, 3, 4}, VORXClass::Timecode()) &&
                c.sendMarkPacket(VORXClass::StartMarkType, 1, "take") &&
                c.sendJointAttachPacket("hand", "prop") &&
                c.sendJointPropertyPacket("hand", "colour", "red") && server.sendRaw({0, 0}) &&
                c.sendEndPacket() && server.flushAll());
    // Ten events: header, on-line, skeleton, begin streaming, frame, mark, attach, property, the
    // two raw zero bytes and the end packet. A kind added above needs this number raised.
    EXPECT_TRUE(vorxtest::handleEvents([&] { return vorx_client_check_for_event(bare) == 1; }, 10));
    EXPECT_EQ(vorx_client_is_on_line(bare), 1);
    server.closeConnection();
    // The closed connection is an event of its own, and the client turns inactive by handling it.
    EXPECT_TRUE(vorxtest::handleEvents([&] { return vorx_client_check_for_event(bare) == 1; }));
    EXPECT_EQ(vorx_client_is_active(bare), 0);
    // TearDown knows just r.handle, so this client would otherwise keep its slot in the
    // process-wide table.
    vorx_client_destroy(bare);
}

TEST_F(CInterface, DestroyingAConnectedClientCallsNoCallback)
{
    connectOnLine();
    vorx_client_destroy(r.handle);
    // Keeps TearDown from destroying the handle again.
    r.handle = -1;
    // Empty means that not even the closed callback ran, although the server end sees the
    // connection go.
    EXPECT_TRUE(r.log.empty());
    EXPECT_TRUE(server.clientClosed());
}

// Ignores the user data and logs nothing, so a frame shows up in the test as a caught message and
// nowhere else.
void throwFromFrame(void*, int frame, int, const float*, int, const int*)
{
    throw std::runtime_error("frame " + std::to_string(frame));
}

void throwFromSkeleton(void* u)
{
    // Logged before the throw, so the log proves that the callback ran.
    recorder(u).log.push_back("skeleton");
    throw std::runtime_error("skeleton");
}

// An exception thrown by a callback leaves the library's call and reaches its
// caller; the event counts as handled and the client goes on.
TEST_F(CInterface, ExceptionsFromCallbacksReachTheCaller)
{
    // Replaces two of the fixture's callbacks; the others go on logging, which is how the test
    // sees the events between the exceptions.
    vorx_client_set_skeleton_changed_callback(r.handle, throwFromSkeleton);
    vorx_client_set_frame_received_callback(r.handle, throwFromFrame);
    connectOnLine();
    VORXConnection& c = server.connection();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(4, vorxtest::fourChannelJoints(1))) &&
                c.sendBeginStreamingPacket() && c.sendFramePacket(1, {1, 2, 3, 4}, {}) &&
                c.sendFramePacket(2, {1, 2, 3, 4}, {}) &&
                c.sendMarkPacket(VORXClass::StartMarkType, 3, "after") && server.flushAll());
    std::vector<std::string> caught;
    // Three log lines are due: skeleton, streaming and the mark, which is sent last and so ends
    // the loop. The limit of 200 calls keeps a lost event from looping forever.
    for (int call = 0; call < 200 && r.log.size() < 3; ++call) {
        // The try stands inside the loop so that the next call is made on the same client after
        // each exception.
        try {
            vorx_client_wait_for_event(r.handle);
        } catch (const std::runtime_error& e) {
            caught.push_back(e.what());
        }
    }
    EXPECT_EQ(caught, (std::vector<std::string>{"skeleton", "frame 1", "frame 2"}));
    EXPECT_EQ(r.log, (Log{"skeleton", "streaming", "mark 3 after"}));
    EXPECT_EQ(vorx_client_is_streaming(r.handle), 1);
}

// The checked library writes every diagnostic line, those of its checked
// flavour included (the release library's test shows the difference).
class CInterfaceDiagnostics : public CInterface,
                              public ::testing::WithParamInterface<vorxtest::DiagnosticCase>
{
};

TEST_P(CInterfaceDiagnostics, CheckedLibraryWritesEveryLine)
{
    const vorxtest::DiagnosticCase& c = GetParam();
    connectOnLine();
    for (const Bytes& body : c.bodies) ASSERT_TRUE(server.sendPacket(body));
    bool handled = false;
    // Connecting comes before the capture, so just the lines caused by the case's packets are
    // compared. One event is expected for each body.
    EXPECT_EQ(vorxtest::stderrOf([&] { handled = handle(int(c.bodies.size())); }), c.checked);
    EXPECT_TRUE(handled);
    // A packet that draws a diagnostic must not cost the client its connection.
    EXPECT_EQ(vorx_client_is_active(r.handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, CInterfaceDiagnostics,
                         ::testing::ValuesIn(vorxtest::diagnosticCases()));

TEST_F(CInterface, FailedConnectMessageIgnoresTheGlobalLocale)
{
    const std::string nobody = vorxtest::nextLoopbackAddress();
    // Stays in place until the test ends, so the message is built under it. The port must still
    // read 4161, with no separator among its digits.
    const vorxtest::GroupingLocale grouping;
    // The capture's result is dropped on purpose: the lines that a refused connect writes are
    // checked by the next test, and here they would just clutter the output.
    vorxtest::stderrOf([&] { EXPECT_EQ(vorx_client_connect_to(r.handle, nobody.c_str()), 0); });
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0],
              "error: Error connecting to " + nobody + " on port 4161: Connection refused");
}

TEST_F(CInterface, RefusedConnectWritesTheConnectLines)
{
    const std::string nobody = vorxtest::nextLoopbackAddress();  // nothing listens there
    // Starts as neither of the call's two answers, so the check below also proves that the call
    // was made.
    int connected = -1;
    EXPECT_EQ(
        vorxtest::stderrOf([&] { connected = vorx_client_connect_to(r.handle, nobody.c_str()); }),
        "failed to connect to host: \"" + nobody + "\".\nECONNREFUSED\n");
    EXPECT_EQ(connected, 0);
}

// The checked library stops on the caller's programming errors.
using CInterfaceDeathTest = CInterface;

// EXPECT_DEATH runs its statement in a child process and searches that process's stderr, so the
// handles here survive for the next line. The patterns are parts of the failed assertion's text
// and must change along with the library's expressions.
TEST_F(CInterfaceDeathTest, ViolatedPreconditionsAreAssertions)
{
    EXPECT_DEATH(vorx_client_is_active(1000), "isValidIndex");
    EXPECT_DEATH(vorx_client_is_active(-1), "isValidIndex");
    // The table doesn't shrink, so a destroyed handle passes the index check and fails on the
    // missing client instead. The last case has a live client that never received a skeleton.
    const VORXClientHandle stale = vorx_create_client(nullptr);
    vorx_client_destroy(stale);
    EXPECT_DEATH(vorx_client_check_for_event(stale), "client_ptr");
    EXPECT_DEATH(vorx_client_get_joint_count(r.handle), "skeleton_data_ptr");
}

// A skeleton callback that threw leaves no skeleton behind for the accessors.
TEST_F(CInterfaceDeathTest, AccessorsAfterAThrowingSkeletonCallbackAreAssertions)
{
    vorx_client_set_skeleton_changed_callback(r.handle, throwFromSkeleton);
    connectOnLine();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(4, vorxtest::fourChannelJoints(1))));
    // Handles the single skeleton event in this process; the exception must not leave the
    // half-finished skeleton readable.
    EXPECT_THROW(vorx_client_wait_for_event(r.handle), std::runtime_error);
    EXPECT_DEATH(vorx_client_get_joint_count(r.handle), "skeleton_data_ptr");
}

// The test sends one joint, so 0 is the sole valid index and 5 lies beyond the end.
void onSkeletonReadingJointFive(void* u)
{
    vorx_client_get_joint_name(recorder(u).handle, 5);
}

TEST_F(CInterfaceDeathTest, JointIndexOutOfRangeIsAnAssertion)
{
    vorx_client_set_skeleton_changed_callback(r.handle, onSkeletonReadingJointFive);
    connectOnLine();
    ASSERT_TRUE(server.sendPacket(vorxtest::animationPacket(4, vorxtest::fourChannelJoints(1))));
    // The event is handled in the child process, so the skeleton callback and its assertion happen
    // there and this process's client never takes the packet.
    EXPECT_DEATH(handle(), "isValidIndex");
}

}  // namespace
