// Random sequences of calls on the C interface, with live handles only. Up to
// three clients, each with a scripted server end of its own on loopback TCP
// that the input drives too: header (good or bad), well-formed and raw
// packets, a closing or a reset. Requests are made in every state, samples
// drawn with any capacity and time step, callbacks set and removed at any
// time; the callbacks read everything they are given and some answer with
// requests or a disconnect, as an application may.
//
// A blocking wait is only made when the fuzzer knows something is on its
// way (a header or packet sent and not yet handled, or the end of the
// stream), so no input can hang the run.
#include "vorxclient_c.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nk/except.h"
#include "fuzz_check.h"
#include "support/loopback.h"
#include "support/testserver.h"

namespace {

const int n_slots = 3;
// Each slot's server end listens on an address of the process's own block
// (claimed at start, so that libFuzzer's -jobs and -fork run side by side);
// nothing listens on the last one.
const char* address(int slot)
{
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> all;
        for (int i = 0; i <= n_slots; ++i) all.push_back(vorxtest::nextLoopbackAddress());
        return all;
    }();
    return addresses[static_cast<std::size_t>(slot)].c_str();
}
const int refused_slot = n_slots;

// How the callbacks of a client answer.
enum Behaviour : unsigned
{
    BeginOnOnLine = 1,
    EndOnStreaming = 2,
    MarkOnMark = 4,
    AttachOnAttach = 8,
    DisconnectOnFrame = 16,
    SampleOnFrame = 32,
    PollInSkeleton = 64
};

struct Slot
{
    bool live = false;
    VORXClientHandle handle = -1;
    unsigned behaviour = 0;
    // Headers and packets the server end sent that the client has not yet
    // handled, and whether the server end ended the stream.
    int pending = 0;
    bool header_sent = false;
    bool header_valid = false;
    bool stream_ended = false;
    int depth = 0;
    // The channel count of the last skeleton seen by the skeleton callback;
    // meaningful only while that callback has stayed set since (without it a
    // skeleton arrives unseen).
    int n_channels = 0;
    bool skeleton_seen = true;
};

Slot slots[n_slots];

vorxtest::TestServer& serverFor(int slot)
{
    static vorxtest::TestServer* servers[n_slots] = {};
    if (!servers[slot]) servers[slot] = new vorxtest::TestServer(address(slot));
    return *servers[slot];
}

Slot& slotOf(void* user_data)
{
    return *static_cast<Slot*>(user_data);
}

// Once the client has closed, its server end's connection is dropped (with a
// reset, so that nothing lingers in TIME_WAIT).
void resetServerEnd(int slot)
{
    vorxtest::TestServer& end = serverFor(slot);
    if (end.accepted()) {
        const struct linger abort_on_close = {1, 0};
        ::setsockopt(end.connection().descriptor(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                     sizeof abort_on_close);
        end.closeConnection();
    }
    Slot& s = slots[slot];
    s.pending = 0;
    s.header_sent = s.header_valid = s.stream_ended = false;
}

void checkState(const Slot& s)
{
    const VORXClientHandle h = s.handle;
    VORX_FUZZ_CHECK(!vorx_client_is_connected(h) || vorx_client_is_active(h));
    VORX_FUZZ_CHECK(!vorx_client_is_on_line(h) || vorx_client_is_connected(h));
    VORX_FUZZ_CHECK(!vorx_client_is_streaming(h) || vorx_client_is_connected(h));
    VORX_FUZZ_CHECK(!NkErrorOccurred());
}

// A poll that keeps the count of what is still on its way.
int poll(Slot& s)
{
    const int handled = vorx_client_check_for_event(s.handle);
    if (handled && s.pending > 0) --s.pending;
    return handled;
}

// ------------------------------------------------------------- callbacks

void onError(void* user_data, const char* message)
{
    (void)user_data;
    VORX_FUZZ_CHECK(message && message[0] != '\0');
}

void onEstablished(void* user_data)
{
    VORX_FUZZ_CHECK(vorx_client_is_connected(slotOf(user_data).handle));
}

void onClosed(void* user_data)
{
    VORX_FUZZ_CHECK(!vorx_client_is_active(slotOf(user_data).handle));
}

void onSkeleton(void* user_data)
{
    Slot& s = slotOf(user_data);
    const VORXClientHandle h = s.handle;
    s.n_channels = vorx_client_get_channel_count(h);
    s.skeleton_seen = true;
    VORX_FUZZ_CHECK(s.n_channels >= 0);
    const int n_joints = vorx_client_get_joint_count(h);
    for (int j = 0; j < n_joints; ++j) {
        VORX_FUZZ_CHECK(vorx_client_get_joint_name(h, j) != nullptr);
        VORX_FUZZ_CHECK(vorx_client_get_parent_joint_name(h, j) != nullptr);
        VORXAxis order[3];
        vorx_client_get_joint_rotation_order(h, j, order);
        for (VORXAxis axis : order) VORX_FUZZ_CHECK(axis >= VORX_X_AXIS && axis <= VORX_Z_AXIS);
        float xyz[3];
        vorx_client_get_joint_base_translation(h, j, xyz);
        vorx_client_get_joint_base_rotation(h, j, xyz);
        const int n_transforms = vorx_client_get_joint_transform_count(h, j);
        for (int t = 0; t < n_transforms; ++t) {
            const VORXTransformType type = vorx_client_get_joint_transform_type(h, j, t);
            VORX_FUZZ_CHECK(type == VORX_TRANSLATION_TRANSFORM || type == VORX_ROTATION_TRANSFORM);
            const VORXAxis axis = vorx_client_get_joint_transform_axis(h, j, t);
            VORX_FUZZ_CHECK(axis >= VORX_X_AXIS && axis <= VORX_Z_AXIS);
            const int channel = vorx_client_get_joint_transform_channel_number(h, j, t);
            VORX_FUZZ_CHECK(channel >= -32768 && channel <= 32767);
        }
    }
    // A callback may poll; the accessors keep giving this skeleton after it.
    if ((s.behaviour & PollInSkeleton) && s.depth == 0) {
        ++s.depth;
        poll(s);
        --s.depth;
        if (vorx_client_is_active(h)) VORX_FUZZ_CHECK(vorx_client_get_joint_count(h) == n_joints);
    }
}

void onAttach(void* user_data, const char* first, const char* second)
{
    Slot& s = slotOf(user_data);
    VORX_FUZZ_CHECK(first && second);
    if (s.behaviour & AttachOnAttach) vorx_client_joint_attached(s.handle, first, second);
}

void onProperty(void*, const char* joint, const char* property, const char* value)
{
    VORX_FUZZ_CHECK(joint && property && value);
}

void onOnLine(void* user_data)
{
    Slot& s = slotOf(user_data);
    if ((s.behaviour & BeginOnOnLine) && vorx_client_is_on_line(s.handle)) {
        vorx_client_begin_streaming(s.handle);
    }
}

void onStreaming(void* user_data)
{
    Slot& s = slotOf(user_data);
    if ((s.behaviour & EndOnStreaming) && vorx_client_is_streaming(s.handle)) {
        vorx_client_end_streaming(s.handle);
    }
}

void onFrame(void* user_data, int, int value_count, const float* values, int timecode_count,
             const int* timecode)
{
    Slot& s = slotOf(user_data);
    VORX_FUZZ_CHECK(!s.skeleton_seen || value_count == s.n_channels);
    VORX_FUZZ_CHECK(value_count == 0 || values != nullptr);
    volatile float sum = 0.0f;
    for (int i = 0; i < value_count; ++i) sum = sum + values[i];
    VORX_FUZZ_CHECK(timecode_count == 4 && timecode != nullptr);
    if (s.behaviour & SampleOnFrame) {
        float sampled[8];
        const int n = vorx_client_sample(s.handle, sampled, 8, 0.01f);
        VORX_FUZZ_CHECK(n >= 0 && n <= 8);
    }
    if (s.behaviour & DisconnectOnFrame) vorx_client_disconnect(s.handle);
}

void onMark(void* user_data, int number, const char* name)
{
    Slot& s = slotOf(user_data);
    VORX_FUZZ_CHECK(name != nullptr);
    if (s.behaviour & MarkOnMark) vorx_client_send_end_mark(s.handle, number, name);
}

void setCallback(Slot& s, int which, bool set)
{
    const VORXClientHandle h = s.handle;
    switch (which) {
        case 0:
            vorx_client_set_error_occurred_callback(h, set ? onError : nullptr);
            break;
        case 1:
            vorx_client_set_connection_established_callback(h, set ? onEstablished : nullptr);
            break;
        case 2:
            vorx_client_set_connection_closed_callback(h, set ? onClosed : nullptr);
            break;
        case 3:
            vorx_client_set_skeleton_changed_callback(h, set ? onSkeleton : nullptr);
            if (!set) s.skeleton_seen = false;
            break;
        case 4:
            vorx_client_set_attach_joint_callback(h, set ? onAttach : nullptr);
            break;
        case 5:
            vorx_client_set_set_joint_property_value_callback(h, set ? onProperty : nullptr);
            break;
        case 6:
            vorx_client_set_on_line_changed_callback(h, set ? onOnLine : nullptr);
            break;
        case 7:
            vorx_client_set_streaming_changed_callback(h, set ? onStreaming : nullptr);
            break;
        case 8:
            vorx_client_set_frame_received_callback(h, set ? onFrame : nullptr);
            break;
        default:
            vorx_client_set_mark_received_callback(h, set ? onMark : nullptr);
            break;
    }
}

// ------------------------------------------------------- the server end

// A small skeleton built with the project's own sender.
VORXClass::AnimationData skeletonFrom(FuzzedDataProvider& in)
{
    VORXClass::AnimationData data;
    data.n_channels = in.ConsumeIntegralInRange<int>(0, 24);
    const int n_joints = in.ConsumeIntegralInRange<int>(0, 4);
    for (int j = 0; j < n_joints; ++j) {
        VORXClass::JointData joint;
        joint.name = in.ConsumeRandomLengthString(12);
        joint.parent_name = in.ConsumeRandomLengthString(12);
        for (VORXClass::Axis& axis : joint.rotation_order) {
            axis = VORXClass::Axis(in.ConsumeIntegralInRange<int>(1, 3));
        }
        const int n_transforms = in.ConsumeIntegralInRange<int>(0, 6);
        for (int t = 0; t < n_transforms; ++t) {
            const bool rotation = in.ConsumeBool();
            const int axis = in.ConsumeIntegralInRange<int>(1, 3);
            const std::int16_t channel = in.ConsumeIntegralInRange<std::int16_t>(0, 40);
            joint.transforms.emplace_back(rotation ? VORXClass::Transform::RotationType
                                                   : VORXClass::Transform::TranslationType,
                                          VORXClass::Axis(axis), channel);
        }
        for (int k = 0; k < 3; ++k) {
            joint.base_translation[k] = in.ConsumeFloatingPoint<float>();
            joint.base_rotation[k] = in.ConsumeFloatingPoint<float>();
        }
        data.joints.push_back(joint);
    }
    return data;
}

// Sends one header or packet; true when something was sent. Each send is
// exactly one item for the client to handle.
bool serverSends(int slot, FuzzedDataProvider& in)
{
    Slot& s = slots[slot];
    vorxtest::TestServer& end = serverFor(slot);
    if (!end.accepted() || s.stream_ended) return false;
    VORXConnection& c = end.connection();
    if (!s.header_sent) {
        s.header_sent = true;
        s.header_valid = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        if (s.header_valid) return end.sendHeader();
        const std::string junk = in.ConsumeBytesAsString(4) + "????";
        return end.sendRaw(vorxtest::Bytes(junk.begin(), junk.begin() + 4));
    }
    if (!s.header_valid) return false;  // the client drops a bad header
    bool sent = false;
    switch (in.ConsumeIntegralInRange<int>(0, 12)) {
        case 0:
            sent = c.sendOnLinePacket();
            break;
        case 1:
            sent = c.sendOffLinePacket();
            break;
        case 2:
            sent = c.sendBeginStreamingPacket();
            break;
        case 3:
            sent = c.sendBeginRetrievingPacket();
            break;
        case 4:
            sent = c.sendEndPacket();
            break;
        case 5:
            sent = c.sendAnimationData(skeletonFrom(in));
            break;
        case 6: {
            std::vector<float> values(
                static_cast<std::size_t>(in.ConsumeIntegralInRange<int>(0, 40)));
            for (float& v : values) v = in.ConsumeFloatingPoint<float>();
            VORXClass::Timecode timecode;
            if (in.ConsumeBool()) timecode.set(1, 2, 3, in.ConsumeIntegralInRange<int>(0, 29));
            const int frame = in.ConsumeIntegralInRange<int>(0, 1 << 30);
            sent = c.sendFramePacket(frame, values, timecode);
            break;
        }
        case 7: {
            const bool start = in.ConsumeBool();
            const int number = in.ConsumeIntegral<int>();
            const std::string name = in.ConsumeRandomLengthString(32);
            sent = c.sendMarkPacket(start ? VORXClass::StartMarkType : VORXClass::EndMarkType,
                                    number, name.c_str());
            break;
        }
        case 8: {
            const std::string first = in.ConsumeRandomLengthString(16);
            const std::string second = in.ConsumeRandomLengthString(16);
            sent = c.sendJointAttachPacket(first, second);
            break;
        }
        case 9: {
            const std::string joint = in.ConsumeRandomLengthString(16);
            const std::string property = in.ConsumeRandomLengthString(16);
            const std::string value = in.ConsumeRandomLengthString(16);
            sent = c.sendJointPropertyPacket(joint, property, value);
            break;
        }
        case 10:
            // A size prefix of 0.
            return end.sendRaw({0, 0});
        default: {
            // Any body, from a type byte of the input.
            std::string body = in.ConsumeRandomLengthString(64);
            if (body.empty()) body = "?";
            return end.sendPacket(vorxtest::Bytes(body.begin(), body.end()));
        }
    }
    return sent && end.flushAll();
}

// ------------------------------------------------------------- the calls

void callOn(int slot, FuzzedDataProvider& in)
{
    Slot& s = slots[slot];
    const VORXClientHandle h = s.handle;
    const int op = in.ConsumeIntegralInRange<int>(0, 19);
    switch (op) {
        case 0: {
            const vorxfuzz::TimerHeldOff held_off;
            if (vorx_client_connect_to(h, address(slot))) {
                resetServerEnd(slot);
                VORX_FUZZ_CHECK(serverFor(slot).accept());
            }
            break;
        }
        case 1: {
            const vorxfuzz::TimerHeldOff held_off;
            VORX_FUZZ_CHECK(!vorx_client_connect_to(h, address(refused_slot)) ||
                            !"a connect without a listener succeeded");
            break;
        }
        case 2:
            vorx_client_disconnect(h);
            break;
        case 3:
        case 4:
            poll(s);
            break;
        case 5:
            if (s.pending > 0 || s.stream_ended || !vorx_client_is_active(h)) {
                vorx_client_wait_for_event(h);
                if (s.pending > 0) --s.pending;
            }
            break;
        case 6:
            vorx_client_begin_streaming(h);
            break;
        case 7:
            vorx_client_end_streaming(h);
            break;
        case 8:
        case 9: {
            const int number = in.ConsumeIntegral<int>();
            const std::string name = in.ConsumeRandomLengthString(32);
            if (op == 8) {
                vorx_client_send_start_mark(h, number, name.c_str());
            } else {
                vorx_client_send_end_mark(h, number, name.c_str());
            }
            break;
        }
        case 10: {
            const std::string first = in.ConsumeRandomLengthString(16);
            const std::string second = in.ConsumeRandomLengthString(16);
            vorx_client_joint_attached(h, first.c_str(), second.c_str());
            break;
        }
        case 11:
            vorx_client_set_sampling_enabled(h, in.ConsumeIntegral<int>());
            break;
        case 12: {
            const int n = vorx_client_sample_channel_count(h);
            VORX_FUZZ_CHECK(n >= 0);
            break;
        }
        case 13: {
            // Exactly the room the capacity gives (none for one of 0 or
            // less), so that a write past it is caught.
            const int pick = in.ConsumeIntegralInRange<int>(-5, 64);
            const int capacity = pick == -5 ? INT_MIN : pick;
            const float time_delta = in.ConsumeFloatingPoint<float>();
            std::unique_ptr<float[]> values(new float[capacity > 0 ? capacity : 0]);
            const int n = vorx_client_sample(h, values.get(), capacity, time_delta);
            VORX_FUZZ_CHECK(n >= 0 && n <= (capacity > 0 ? capacity : 0));
            break;
        }
        case 14: {
            const int which = in.ConsumeIntegralInRange<int>(0, 9);
            setCallback(s, which, in.ConsumeBool());
            break;
        }
        case 15:
        case 16:
            if (serverSends(slot, in)) ++s.pending;
            break;
        case 17:
            // The server end ends the stream; the client sees it after what
            // was sent before.
            if (serverFor(slot).accepted() && !s.stream_ended) {
                ::shutdown(serverFor(slot).connection().descriptor(), SHUT_WR);
                s.stream_ended = true;
            }
            break;
        case 18:
            // A reset: what the client has not read may be lost with it.
            if (serverFor(slot).accepted()) {
                resetServerEnd(slot);
                s.stream_ended = true;
            }
            break;
        default:
            s.behaviour = in.ConsumeIntegral<unsigned>();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    for (int i = 0; i < n_slots; ++i) VORX_FUZZ_CHECK(serverFor(i).listening());
    int n_calls = 0;
    while (in.remaining_bytes() > 0 && n_calls++ < 400) {
        const int slot = in.ConsumeIntegralInRange<int>(0, n_slots - 1);
        Slot& s = slots[slot];
        if (!s.live) {
            s = Slot();
            s.handle = vorx_create_client(&s);
            s.live = true;
            VORX_FUZZ_CHECK(s.handle >= 0);
            for (int which = 0; which < 10; ++which) setCallback(s, which, true);
            continue;
        }
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            vorx_client_destroy(s.handle);
            resetServerEnd(slot);
            s.live = false;
            continue;
        }
        callOn(slot, in);
        if (!vorx_client_is_active(s.handle)) resetServerEnd(slot);
        checkState(s);
    }
    for (int i = 0; i < n_slots; ++i) {
        if (slots[i].live) vorx_client_destroy(slots[i].handle);
        slots[i].live = false;
        resetServerEnd(i);
    }
    VORX_FUZZ_CHECK(!NkErrorOccurred());
    return 0;
}
