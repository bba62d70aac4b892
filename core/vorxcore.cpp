// The C ABI of the protocol core: one VorxCore per client, a session of the
// protocol client on a fed connection, whose hooks queue the events that
// vorx_core_next_event hands out.
#include "vorxcore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Nk/diagnostic.h"
#include "vorxsession.h"

namespace {

// An event as queued; its texts stay here while it is the one handed out.
struct QueuedEvent
{
    int type = VORX_CORE_NO_EVENT;
    int number = 0;
    int mark_type = 0;
    // The state at the moment of the push, which may no longer be the client's when the event is
    // handed out.
    bool on_line = false;
    bool streaming = false;
    int n_texts = 0;
    std::string texts[3];
};

// Numbers the axes from 0: YAxis gives 1, ZAxis 2 and anything else 0.
int axisNumber(VORXClass::Axis axis)
{
    // Received axes are always one of the three: 1..3 on the wire's side.
    return axis == VORXClass::YAxis ? 1 : axis == VORXClass::ZAxis ? 2 : 0;
}

}  // namespace

// The hooks store and queue and never call the caller's code, so a caller learns of events only by
// asking for them.
struct VorxCore final : public VORXSession
{
    // The events of the packet being handled, from _head on, and the one
    // handed out last, whose fields the caller may still be reading.
    std::vector<QueuedEvent> queue;
    // Index of the next event to hand out. Entries before it are already moved from; head equal to
    // queue.size() means none is waiting.
    std::size_t head = 0;
    // Held apart from queue because a push may clear or reallocate the queue, while the text
    // pointers given out must last until the next event replaces this one.
    QueuedEvent current;
    // The values and timecode of the latest frame.
    std::vector<float> frame_values;
    // Each frame overwrites these. vorx_core_next_event handles a further packet only once the
    // queue is empty, so a queued frame event goes out before a later packet's frame can replace
    // its values.
    VORXClass::Timecode frame_timecode;
    // Set by vorx_core_feed but read when packets are handled, so events must be drained between
    // feeds for each to carry its own time.
    double arrival_time = 0.0;
    // Parents by index for the current skeleton, -1 for none.
    std::vector<int> parents;
    // The message of the latest refused call; set while a request runs.
    std::string message;
    // Tells _errorOccurred whether an error belongs to the running request, and becomes its
    // status, or to the stream, and becomes an event.
    bool in_request = false;
    int request_status = VORX_CORE_OK;
    // The values of the latest sample, their storage reused.
    std::vector<float> sampled;
    VorxCoreDiagnosticCallback diagnostic_callback = nullptr;
    void* diagnostic_user_data = nullptr;

    // Stamps the event with the present state and returns it for the hook to fill in. The
    // reference holds only until the next push, which may move the storage.
    QueuedEvent& push(int type)
    {
        // All queued events are handed out, so start again at the front: with head 3 and size 3
        // the new event takes index 0. Without this the vector would keep growing while events are
        // read one by one.
        if (head == queue.size()) {
            queue.clear();
            head = 0;
        }
        queue.emplace_back();
        QueuedEvent& event = queue.back();
        event.type = type;
        event.on_line = isOnLine();
        event.streaming = isStreaming();
        return event;
    }
    // Null arguments are skipped without a gap, so (a, b, null) gives n_texts 2. An empty string
    // still counts as a text.
    void pushTexts(int type, const std::string* a, const std::string* b, const std::string* c)
    {
        QueuedEvent& event = push(type);
        const std::string* texts[3] = {a, b, c};
        for (const std::string* text : texts) {
            if (text) event.texts[event.n_texts++] = *text;
        }
    }
    // Leaves current alone, so the event handed out last stays readable.
    void dropEvents()
    {
        queue.clear();
        head = 0;
    }
    // Leaves the outcome for runRequest to return and the text for vorx_core_message.
    void refuse(int status, const char* text)
    {
        request_status = status;
        message = text;
    }

    // Diagnostic texts, cut into lines without their line ends.
    static void route(void* context, const char* text)
    {
        VorxCore* const core = static_cast<VorxCore*>(context);
        if (!core->diagnostic_callback) return;
        std::string line;
        // The text "a\n\nb" makes three calls, with "a", an empty line and "b"; "a\n" makes one.
        for (const char* p = text; *p; ++p) {
            if (*p != '\n') {
                line += *p;
                continue;
            }
            core->diagnostic_callback(core->diagnostic_user_data, line.c_str());
            line.clear();
        }
        // What follows the last line end goes out now, since nothing is held over to the next
        // call.
        if (!line.empty()) core->diagnostic_callback(core->diagnostic_user_data, line.c_str());
    }

protected:
    void _stateError(const char* text) override { refuse(VORX_CORE_WRONG_STATE, text); }
    void _connectionEstablished() override { push(VORX_CORE_CONNECTION_ESTABLISHED); }
    void _connectionClosed() override { push(VORX_CORE_CONNECTION_CLOSED); }
    void _errorOccurred(const char* text) override
    {
        // On a fed connection a send cannot fail: an error during a request
        // is a packet refused before any byte was queued.
        if (in_request) {
            refuse(VORX_CORE_REFUSED, text);
            return;
        }
        // A null text becomes an empty one, so that an error event has exactly one text.
        const std::string message_text(text ? text : "");
        pushTexts(VORX_CORE_ERROR, &message_text, nullptr, nullptr);
    }
    void _skeletonChanged(const AnimationData& data) override
    {
        _noteSkeleton(data);
        // Must stay as long as joints: vorx_core_joint_parent checks its index against joints and
        // then reads parents with it.
        parents.assign(data.joints.size(), -1);
        std::unordered_map<std::string, int> first_named;
        first_named.reserve(data.joints.size());
        for (std::size_t i = 0; i < data.joints.size(); ++i) {
            // emplace keeps an entry that exists, so among joints of the same name the first wins:
            // Hips, Arm, Arm maps Arm to 1.
            first_named.emplace(data.joints[i].name, static_cast<int>(i));
        }
        // A second pass, so that a parent listed after its child is found too. An empty parent
        // name, or one matching no joint, leaves -1.
        for (std::size_t i = 0; i < data.joints.size(); ++i) {
            const std::string& parent = data.joints[i].parent_name;
            if (parent.empty()) continue;
            const auto found = first_named.find(parent);
            if (found != first_named.end()) parents[i] = found->second;
        }
        push(VORX_CORE_SKELETON_CHANGED);
    }
    void _onLineChanged() override { push(VORX_CORE_ON_LINE_CHANGED); }
    void _streamingChanged() override
    {
        _noteStreamingChanged();
        push(VORX_CORE_STREAMING_CHANGED);
    }
    // The public faces never ask for retrieving; nor does the core.
    void _retrievingChanged() override {}
    void _attachJoint(const std::string& first, const std::string& second) override
    {
        pushTexts(VORX_CORE_ATTACH_JOINT, &first, &second, nullptr);
    }
    void _setJointPropertyValue(const JointPropertyValue& value) override
    {
        // The order is fixed for the reader of the event: joint in texts[0], property in texts[1],
        // value in texts[2].
        pushTexts(VORX_CORE_JOINT_PROPERTY, &value.joint_name, &value.property_name, &value.value);
    }
    void _frameReceived(int frame, const std::vector<float>& values,
                        const Timecode& timecode) override
    {
        _noteFrame(frame, values, arrival_time);
        // Copied whether or not sampling is enabled, since the frame event needs the values. This
        // also overwrites the storage that an earlier frame event's values pointer leads to.
        frame_values.assign(values.begin(), values.end());
        frame_timecode = timecode;
        push(VORX_CORE_FRAME).number = frame;
    }
    void _markReceived(const Mark& mark) override
    {
        QueuedEvent& event = push(VORX_CORE_MARK);
        event.number = mark.number;
        // Any type other than StartMarkType is reported as an end mark.
        event.mark_type = mark.type == StartMarkType ? VORX_CORE_START_MARK : VORX_CORE_END_MARK;
        event.texts[event.n_texts++] = mark.name;
    }
};

namespace {

// The diagnostics of a call on a core go to that core's callback, those of
// any other call on the thread where they went before.
struct Routed : NkDiagnosticRoute
{
    explicit Routed(VorxCore* core) : NkDiagnosticRoute(&VorxCore::route, core) {}
};

// Null for a null core, a negative index or one past the last joint, which is how the joint
// getters refuse bad input. The pointer leads into the current skeleton and must not be kept once
// a new one is handled.
const VORXClass::JointData* jointOf(VorxCore* core, int joint)
{
    if (!core || joint < 0) return nullptr;
    const std::vector<VORXClass::JointData>& joints = core->skeleton().joints;
    return std::size_t(joint) < joints.size() ? &joints[std::size_t(joint)] : nullptr;
}

// Runs a request, reporting its state error or refusal as a status.
template <typename Request>
int runRequest(VorxCore* core, Request request)
{
    if (!core) return VORX_CORE_BAD_ARGUMENT;
    const Routed routed(core);
    // The hooks write the status only on a refusal, so one left from an earlier call would
    // otherwise be returned. The message is not reset and remains that of the latest refusal.
    core->request_status = VORX_CORE_OK;
    // Raised only around the request itself, so that errors met while handling packets still
    // become events.
    core->in_request = true;
    request();
    core->in_request = false;
    return core->request_status;
}

// For functions that test the state themselves instead of going through runRequest; request_status
// is not touched.
int wrongState(VorxCore* core, const char* text)
{
    core->message = text;
    return VORX_CORE_WRONG_STATE;
}

}  // namespace

extern "C" {

VorxCore* vorx_core_create(void)
{
    // An exception must not reach C callers, so a failed construction is reported as null.
    try {
        return new VorxCore();
    } catch (...) {
        return nullptr;
    }
}

// Null is allowed, as for delete. Event texts, joint names and other pointers obtained from the
// core end with it.
void vorx_core_destroy(VorxCore* core)
{
    delete core;
}

int vorx_core_abi_version(void)
{
    return VORX_CORE_ABI_VERSION;
}

void vorx_core_set_diagnostic_callback(VorxCore* core, VorxCoreDiagnosticCallback callback,
                                       void* user_data)
{
    if (!core) return;
    core->diagnostic_callback = callback;
    core->diagnostic_user_data = user_data;
}

int vorx_core_connection_opened(VorxCore* core)
{
    if (!core) return VORX_CORE_BAD_ARGUMENT;
    if (core->isActive()) return wrongState(core, "Already active.");
    // Events left from the previous connection must not be read as the new one's. This comes
    // before openFed so that anything queued by the opening is kept.
    core->dropEvents();
    core->openFed();
    return VORX_CORE_OK;
}

int vorx_core_feed(VorxCore* core, const void* bytes, size_t n, double arrival_time)
{
    // Null bytes are accepted when n is 0, as an empty feed.
    if (!core || (!bytes && n > 0)) return VORX_CORE_BAD_ARGUMENT;
    // The client can still be active after its end was reported, so fedEnded is tested as well: no
    // bytes may follow the end.
    if (!core->isActive() || core->fedEnded()) return wrongState(core, "Not active.");
    core->arrival_time = arrival_time;
    core->feed(static_cast<const unsigned char*>(bytes), n);
    return VORX_CORE_OK;
}

int vorx_core_connection_ended(VorxCore* core, int how)
{
    if (!core || (how != VORX_CORE_END_CLOSED && how != VORX_CORE_END_FAILED)) {
        return VORX_CORE_BAD_ARGUMENT;
    }
    if (!core->isActive()) return wrongState(core, "Not active.");
    // The first report stands: a close seen before a failure ended the
    // stream already.
    if (!core->fedEnded()) core->endFed(how == VORX_CORE_END_FAILED);
    // A repeated report on an active client also returns VORX_CORE_OK, and changes nothing.
    return VORX_CORE_OK;
}

// Queued events are kept, and vorx_core_next_event hands them out even when the client is no
// longer active.
void vorx_core_disconnect(VorxCore* core)
{
    if (!core) return;
    const Routed routed(core);
    core->disconnect();
}

// Returns 1 with an event filled in, or 0 when there is none. Waiting events go first, and a
// packet is handled only when the queue is empty, which keeps events in order.
int vorx_core_next_event(VorxCore* core, VorxCoreEvent* event)
{
    if (!event) return 0;
    // Done before the other checks, so that a return of 0 leaves zeros and not the fields of an
    // earlier event.
    std::memset(event, 0, sizeof *event);
    if (!core) return 0;
    const Routed routed(core);
    // A packet may bring no event (an end without streaming, an unknown
    // type): handle the next, until one brings an event or none is whole.
    while (core->head == core->queue.size() && core->isActive()) {
        // A false return ends the loop only if the queue is still empty, since the hooks may have
        // queued an event during that same call. The argument false asks it not to block, as bytes
        // come only through vorx_core_feed.
        if (!core->checkForEvent(false) && core->head == core->queue.size()) break;
    }
    if (core->head == core->queue.size()) return 0;
    QueuedEvent& current = core->current;
    // Moved before any pointer is taken, so that the c_str pointers below lead into current and
    // not into a queue slot.
    current = std::move(core->queue[core->head++]);
    event->type = current.type;
    event->number = current.number;
    event->mark_type = current.mark_type;
    event->on_line = current.on_line;
    event->streaming = current.streaming;
    // The time of the latest feed, not one stored with the event as on_line and streaming are.
    event->arrival_time = core->arrival_time;
    // Entries from n_texts on stay null, which tells a missing text from an empty one.
    for (int i = 0; i < current.n_texts; ++i) event->texts[i] = current.texts[i].c_str();
    if (current.type == VORX_CORE_FRAME) {
        event->value_count = static_cast<int32_t>(core->frame_values.size());
        // Points into the core without a copy, so the values last until the next frame is handled.
        // A frame without values gives null and a count of 0.
        event->values = core->frame_values.empty() ? nullptr : core->frame_values.data();
        const VORXClass::Timecode& timecode = core->frame_timecode;
        event->timecode[0] = timecode.hours();
        event->timecode[1] = timecode.minutes();
        event->timecode[2] = timecode.seconds();
        event->timecode[3] = timecode.frames();
    }
    return 1;
}

// Lends the bytes waiting to be sent; the caller reports how many it has taken through
// vorx_core_consume_output. A null core gives null and 0.
size_t vorx_core_output(VorxCore* core, const void** bytes)
{
    std::size_t n = 0;
    const unsigned char* first = core ? core->fedOutput(&n) : nullptr;
    if (bytes) *bytes = first;
    return n;
}

void vorx_core_consume_output(VorxCore* core, size_t n)
{
    if (core) core->consumeFedOutput(n);
}

// The pointer holds until the next refused call rewrites the message. A call that succeeds does
// not clear it.
const char* vorx_core_message(VorxCore* core)
{
    return core ? core->message.c_str() : "";
}

int vorx_core_is_active(VorxCore* core)
{
    // A null core counts as not active, and likewise in the three state queries below.
    return core && core->isActive();
}

int vorx_core_is_connected(VorxCore* core)
{
    return core && core->isConnected();
}

int vorx_core_is_on_line(VorxCore* core)
{
    return core && core->isOnLine();
}

int vorx_core_is_streaming(VorxCore* core)
{
    return core && core->isStreaming();
}

int vorx_core_begin_streaming(VorxCore* core)
{
    // The bool result is dropped because a refusal has already reached request_status through the
    // hooks.
    return runRequest(core, [core] { core->requestBeginStreaming(); });
}

int vorx_core_end_streaming(VorxCore* core)
{
    return runRequest(core, [core] { core->requestEndStreaming(); });
}

int vorx_core_send_start_mark(VorxCore* core, int number, const char* name)
{
    if (!name) return VORX_CORE_BAD_ARGUMENT;
    return runRequest(core, [=] { core->requestMark(VORXClass::StartMarkType, number, name); });
}

int vorx_core_send_end_mark(VorxCore* core, int number, const char* name)
{
    if (!name) return VORX_CORE_BAD_ARGUMENT;
    return runRequest(core, [=] { core->requestMark(VORXClass::EndMarkType, number, name); });
}

int vorx_core_joint_attached(VorxCore* core, const char* first, const char* second)
{
    // Checked here because requestJointAttached takes std::string, which must not be built from
    // null.
    if (!first || !second) return VORX_CORE_BAD_ARGUMENT;
    return runRequest(core, [=] { core->requestJointAttached(first, second); });
}

int vorx_core_channel_count(VorxCore* core)
{
    return core ? core->skeleton().n_channels : 0;
}

int vorx_core_joint_count(VorxCore* core)
{
    return core ? static_cast<int>(core->skeleton().joints.size()) : 0;
}

const char* vorx_core_joint_name(VorxCore* core, int joint)
{
    const VORXClass::JointData* data = jointOf(core, joint);
    return data ? data->name.c_str() : nullptr;
}

const char* vorx_core_joint_parent_name(VorxCore* core, int joint)
{
    const VORXClass::JointData* data = jointOf(core, joint);
    return data ? data->parent_name.c_str() : nullptr;
}

int vorx_core_joint_parent(VorxCore* core, int joint)
{
    // A result of -1 means either no parent or no such joint; a caller that must tell them apart
    // checks the index against vorx_core_joint_count.
    return jointOf(core, joint) ? core->parents[std::size_t(joint)] : -1;
}

// Returns the full count whatever the capacity, so a first call with null parents learns the size.
// With 20 joints and capacity 8, it writes 8 entries and returns 20.
int vorx_core_joint_parents(VorxCore* core, int32_t* parents, int capacity)
{
    if (!core) return 0;
    const std::size_t n = core->parents.size();
    if (parents && capacity > 0) {
        const std::size_t k = std::min(n, std::size_t(capacity));
        for (std::size_t i = 0; i < k; ++i) parents[i] = core->parents[i];
    }
    return static_cast<int>(n);
}

int vorx_core_joint_rotation_order(VorxCore* core, int joint, int32_t order[3])
{
    const VORXClass::JointData* data = jointOf(core, joint);
    if (!data || !order) return VORX_CORE_BAD_ARGUMENT;
    for (int i = 0; i < 3; ++i) order[i] = axisNumber(data->rotation_order[std::size_t(i)]);
    return VORX_CORE_OK;
}

// A joint without transforms and an invalid index both give 0.
int vorx_core_joint_transform_count(VorxCore* core, int joint)
{
    const VORXClass::JointData* data = jointOf(core, joint);
    return data ? static_cast<int>(data->transforms.size()) : 0;
}

int vorx_core_joint_transform(VorxCore* core, int joint, int transform, int32_t* type,
                              int32_t* axis, int32_t* channel)
{
    const VORXClass::JointData* data = jointOf(core, joint);
    if (!data || transform < 0 || std::size_t(transform) >= data->transforms.size()) {
        return VORX_CORE_BAD_ARGUMENT;
    }
    const VORXClass::Transform& t = data->transforms[std::size_t(transform)];
    // Each output may be null if not wanted. The type is 1 for a rotation and 0 for anything else.
    if (type) *type = t.type == VORXClass::Transform::RotationType ? 1 : 0;
    if (axis) *axis = axisNumber(t.axis);
    if (channel) *channel = t.channel_number;
    return VORX_CORE_OK;
}

// A null vector stands for a joint that jointOf refused. Missing components are filled with 0, so
// a vector holding only 5 gives 5, 0, 0.
static int copyVector(const VORXClass::Vector3* vector, float xyz[3])
{
    if (!vector || !xyz) return VORX_CORE_BAD_ARGUMENT;
    for (std::size_t i = 0; i < 3; ++i) xyz[i] = i < vector->size() ? (*vector)[i] : 0.0f;
    return VORX_CORE_OK;
}

int vorx_core_joint_base_translation(VorxCore* core, int joint, float xyz[3])
{
    const VORXClass::JointData* data = jointOf(core, joint);
    return copyVector(data ? &data->base_translation : nullptr, xyz);
}

int vorx_core_joint_base_rotation(VorxCore* core, int joint, float xyz[3])
{
    const VORXClass::JointData* data = jointOf(core, joint);
    return copyVector(data ? &data->base_rotation : nullptr, xyz);
}

void vorx_core_set_sampling_enabled(VorxCore* core, int enabled)
{
    if (core) core->setSamplingEnabled(enabled != 0);
}

int vorx_core_sample_channel_count(VorxCore* core)
{
    return core ? core->sampleChannelCount() : 0;
}

int vorx_core_sample(VorxCore* core, float* values, int capacity, double time_delta)
{
    // Samples into the core's own vector first, because the number of values is not known to fit
    // the caller's array.
    if (!core || !core->sample(core->sampled, time_delta)) return 0;
    // The play position has advanced whatever room the caller gave.
    if (!values || capacity <= 0) return 0;
    // Unlike vorx_core_joint_parents, this returns the number written: 60 values with capacity 40
    // give 40. The room needed comes from vorx_core_sample_channel_count.
    const std::size_t n = std::min(core->sampled.size(), std::size_t(capacity));
    if (n > 0) std::memcpy(values, core->sampled.data(), n * sizeof(float));
    return static_cast<int>(n);
}

}  // extern "C"
