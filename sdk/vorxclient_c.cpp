// The C interface: integer handles over a process-wide table of clients,
// each a vorx::Client that turns its hooks into calls of the application's
// function pointers.
//
// A violated precondition (a dead handle, an index out of range, an accessor
// outside the skeleton-changed callback, a null output pointer) is an
// assertion in the checked build; without checks the call reads and writes
// nothing and returns 0, null or nothing.
#include "vorxclient_c.h"

#include <cassert>
#include <cstddef>
#include <vector>

#include "vorxsdkclient.h"

namespace {

class Client : public vorx::Client
{
public:
    explicit Client(void* user_data_) : user_data(user_data_) {}
    // Declared here, so that the table deletes clients through this class.
    virtual ~Client() = default;

    // Held as an opaque value and not owned: nothing here reads through it or frees it, so
    // whatever it points to must outlive the client's last callback.
    void* user_data;
    // The skeleton of the skeleton-changed callback that is running; null at
    // all other times.
    const vorx::SkeletonData* skeleton_data_ptr = nullptr;
    // These ten pointers start null and are written only through setCallback. Each override below
    // tests its own pointer before calling, so a client with no callbacks can still take events.
    VORXErrorOccurredCallback error_occurred_callback = nullptr;
    VORXConnectionEstablishedCallback connection_established_callback = nullptr;
    VORXConnectionClosedCallback connection_closed_callback = nullptr;
    VORXSkeletonChangedCallback skeleton_changed_callback = nullptr;
    VORXAttachJointCallback attach_joint_callback = nullptr;
    VORXSetJointPropertyValueCallback set_joint_property_value_callback = nullptr;
    VORXOnLineChangedCallback on_line_changed_callback = nullptr;
    VORXStreamingChangedCallback streaming_changed_callback = nullptr;
    VORXFrameReceivedCallback frame_received_callback = nullptr;
    VORXMarkReceivedCallback mark_received_callback = nullptr;
    // The values of the last sample: their storage is reused, so that
    // sampling allocates nothing once it has held a frame.
    vorx::ChannelValues sampled;

protected:
    // An event whose callback is not set is skipped: a server may send marks
    // or joint properties to an application that never asked for them.
    void errorOccurred(const vorx::String& message) const override
    {
        if (error_occurred_callback) error_occurred_callback(user_data, message.c_str());
    }
    void connectionEstablished() override
    {
        if (connection_established_callback) connection_established_callback(user_data);
    }
    void connectionClosed() override
    {
        if (connection_closed_callback) connection_closed_callback(user_data);
    }
    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        if (!skeleton_changed_callback) return;
        // Restored rather than nulled: a callback that polls may receive a
        // newer skeleton inside this one, and its own accessors must keep
        // working afterwards. Restored on the way out of a throwing callback
        // too, so that no accessor reads a skeleton that is gone.
        struct Restore
        {
            const vorx::SkeletonData*& current;
            const vorx::SkeletonData* const outer_ptr;
            ~Restore() { current = outer_ptr; }
        } restore{skeleton_data_ptr, skeleton_data_ptr};
        skeleton_data_ptr = &skeleton;
        skeleton_changed_callback(user_data);
    }
    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        if (attach_joint_callback) attach_joint_callback(user_data, first.c_str(), second.c_str());
    }
    void setJointPropertyValue(const vorx::String& joint_name, const vorx::String& property_name,
                               const vorx::String& value) override
    {
        if (set_joint_property_value_callback) {
            set_joint_property_value_callback(user_data, joint_name.c_str(), property_name.c_str(),
                                              value.c_str());
        }
    }
    void onLineChanged() override
    {
        if (on_line_changed_callback) on_line_changed_callback(user_data);
    }
    void streamingChanged() override
    {
        if (streaming_changed_callback) streaming_changed_callback(user_data);
    }
    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        if (!frame_received_callback) return;
        const int timecode_values[4] = {timecode.hours, timecode.minutes, timecode.seconds,
                                        timecode.frames};
        frame_received_callback(user_data, frame, int(values.size()),
                                values.empty() ? nullptr : values.data(), 4, timecode_values);
    }
    void markReceived(int number, const vorx::String& name) override
    {
        if (mark_received_callback) mark_received_callback(user_data, number, name.c_str());
    }
};

// The handle table: a handle is an index, a null entry a free slot. It never
// shrinks; its storage is released at process exit, without destroying the
// clients still in it.
std::vector<Client*> clients;

// 0 <= index < size, with index taken as signed.
bool isValidIndex(int index, std::size_t size)
{
    // The sign is tested before the cast because a negative int turns into a huge unsigned value.
    // With size 3, the indices 0, 1 and 2 pass while -1 and 3 fail; with size 0 nothing passes.
    return index >= 0 && std::size_t(index) < size;
}

// Returns the live client of a handle, or null (asserted against) when the
// handle is out of range or free.
Client* clientFor(VORXClientHandle client_handle)
{
    assert(isValidIndex(client_handle, clients.size()));
    // Repeats the asserted condition because assert disappears when NDEBUG is defined; this test
    // is then what keeps the subscript below in range.
    if (!isValidIndex(client_handle, clients.size())) return nullptr;
    Client* const client_ptr = clients[std::size_t(client_handle)];
    // A free slot has a valid index but no client. Without checks the null goes on to the caller,
    // so every user of this function has to test the result.
    assert(client_ptr);
    return client_ptr;
}

// Returns the skeleton of the running skeleton-changed callback, or null
// (asserted against) outside it or for a dead handle.
const vorx::SkeletonData* skeletonDataFor(VORXClientHandle client_handle)
{
    const Client* const client_ptr = clientFor(client_handle);
    if (!client_ptr) return nullptr;
    // Separates a live client with no skeleton callback running from a dead handle, which
    // clientFor has already dealt with.
    assert(client_ptr->skeleton_data_ptr);
    return client_ptr->skeleton_data_ptr;
}

// Second step of the lookup chain: handle to skeleton, then skeleton to joint. A null from the
// earlier step is passed on before anything is dereferenced. The result points into the skeleton's
// own storage, so it is valid no longer than the running callback.
const vorx::JointData* jointDataFor(VORXClientHandle client_handle, VORXJointIndex joint_index)
{
    const vorx::SkeletonData* const skeleton_data_ptr = skeletonDataFor(client_handle);
    if (!skeleton_data_ptr) return nullptr;
    const vorx::SkeletonData& skeleton_data = *skeleton_data_ptr;
    assert(isValidIndex(joint_index, skeleton_data.joints.size()));
    if (!isValidIndex(joint_index, skeleton_data.joints.size())) return nullptr;
    return &skeleton_data.joints[std::size_t(joint_index)];
}

// Last step of the chain, reusing jointDataFor so that handle, callback state and joint index are
// checked before the transform index. That index is relative to the joint, not to the skeleton:
// each joint's transforms count from 0.
const vorx::Transform* transformFor(VORXClientHandle client_handle, VORXJointIndex joint_index,
                                    VORXTransformIndex transform_index)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(client_handle, joint_index);
    if (!joint_data_ptr) return nullptr;
    const vorx::JointData& joint_data = *joint_data_ptr;
    assert(isValidIndex(transform_index, joint_data.transforms.size()));
    if (!isValidIndex(transform_index, joint_data.transforms.size())) return nullptr;
    return &joint_data.transforms[std::size_t(transform_index)];
}

// Maps by name rather than by casting, so the numbers of the C enum, which are part of the public
// interface, need not follow those of the C++ enum. There is no default case, which lets a
// compiler warn when an enumerator is added but not handled.
VORXAxis makeAxis(vorx::Axis axis)
{
    switch (axis) {
        case vorx::Axis::X:
            return VORX_X_AXIS;
        case vorx::Axis::Y:
            return VORX_Y_AXIS;
        case vorx::Axis::Z:
            return VORX_Z_AXIS;
    }
    // Reached only when the value matches none of the named axes. The string is always true, so
    // the condition stays false and the text shows up in the assertion message; without checks the
    // X axis is returned.
    assert(false && "axis out of range");
    return VORX_X_AXIS;
}

VORXTransformType makeTransformType(vorx::TransformType type)
{
    switch (type) {
        case vorx::TransformType::Translation:
            return VORX_TRANSLATION_TRANSFORM;
        case vorx::TransformType::Rotation:
            return VORX_ROTATION_TRANSFORM;
    }
    // Same pattern as in makeAxis: a value that matches no enumerator stops a checked build and
    // otherwise reads as a translation.
    assert(false && "transform type out of range");
    return VORX_TRANSLATION_TRANSFORM;
}

// A text argument of the application: required non-null (asserted); null
// reads as the empty text without checks.
vorx::String textOf(const char* text)
{
    // Building a string from a null pointer is not allowed for standard strings, so the next line
    // substitutes the empty text instead of relying on the assertion alone.
    assert(text);
    return vorx::String(text ? text : "");
}

// Shared by the two base-pose accessors. The caller must supply room for three floats, since only
// null can be detected here; on null nothing is written.
void writeVector(const vorx::Vector3& vector, float* xyz)
{
    assert(xyz);
    if (!xyz) return;
    xyz[0] = vector.x;
    xyz[1] = vector.y;
    xyz[2] = vector.z;
}

// Stores a callback in the client of a handle; it takes effect for the
// next event.
template <class Callback>
void setCallback(VORXClientHandle handle, Callback Client::*field, Callback callback)
{
    // The pointer to member picks which field to write, so one function serves all ten setters.
    // Callback is deduced from both the field and the argument, so passing a function type that
    // does not match the field fails to compile. A dead handle stores nothing.
    if (Client* const client_ptr = clientFor(handle)) client_ptr->*field = callback;
}

}  // namespace

VORXClientHandle vorx_create_client(void* user_data)
{
    // The table takes over this raw pointer, and only vorx_client_destroy deletes it.
    Client* const client_ptr = new Client(user_data);
    // The lowest free slot wins, so handles stay small.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // With handles 0, 1 and 2 live, destroying 1 makes the next client 1 again and the one
        // after it 3. A destroyed handle must therefore not be kept, as it may come to name a
        // different client.
        if (!clients[i]) {
            clients[i] = client_ptr;
            return VORXClientHandle(i);
        }
    }
    clients.push_back(client_ptr);
    // The new entry is the last one, so its index is the size after the push minus one; the first
    // client ever created gets handle 0.
    return VORXClientHandle(clients.size() - 1);
}

void vorx_client_destroy(VORXClientHandle handle)
{
    Client* const client_ptr = clientFor(handle);
    if (!client_ptr) return;
    // The slot is emptied before the delete, so the table never holds a pointer to a client that
    // is being or has been destroyed. The entry itself stays, because erasing it would shift the
    // indices that serve as other clients' handles.
    clients[std::size_t(handle)] = nullptr;
    delete client_ptr;
}

int vorx_client_connect_to(VORXClientHandle handle, const char* host)
{
    Client* const client_ptr = clientFor(handle);
    // Checked apart from the handle so that each mistake has its own assertion. Without checks a
    // null host gives 0 without reaching connectTo, so no error callback comes from it.
    assert(host);
    if (!client_ptr || !host) return 0;
    return client_ptr->connectTo(host) ? 1 : 0;
}

void vorx_client_disconnect(VORXClientHandle handle)
{
    if (Client* const client_ptr = clientFor(handle)) client_ptr->disconnect();
}

int vorx_client_is_active(VORXClientHandle handle)
{
    const Client* const client_ptr = clientFor(handle);
    // The conjunction is evaluated before the conditional, so a dead handle short-circuits to 0
    // and the method is called only on a live client. The other state queries below have the same
    // form.
    return client_ptr && client_ptr->isActive() ? 1 : 0;
}

int vorx_client_is_connected(VORXClientHandle handle)
{
    const Client* const client_ptr = clientFor(handle);
    return client_ptr && client_ptr->isConnected() ? 1 : 0;
}

int vorx_client_is_on_line(VORXClientHandle handle)
{
    const Client* const client_ptr = clientFor(handle);
    return client_ptr && client_ptr->isOnLine() ? 1 : 0;
}

int vorx_client_is_streaming(VORXClientHandle handle)
{
    const Client* const client_ptr = clientFor(handle);
    return client_ptr && client_ptr->isStreaming() ? 1 : 0;
}

int vorx_client_check_for_event(VORXClientHandle handle)
{
    Client* const client_ptr = clientFor(handle);
    // Hooks run inside this call, so application callbacks may re-enter this interface before it
    // returns; the nested skeleton handling in skeletonChanged exists for that case.
    return client_ptr && client_ptr->checkForEvent() ? 1 : 0;
}

void vorx_client_wait_for_event(VORXClientHandle handle)
{
    if (Client* const client_ptr = clientFor(handle)) client_ptr->waitForEvent();
}

void vorx_client_begin_streaming(VORXClientHandle handle)
{
    if (Client* const client_ptr = clientFor(handle)) client_ptr->beginStreaming();
}

void vorx_client_end_streaming(VORXClientHandle handle)
{
    if (Client* const client_ptr = clientFor(handle)) client_ptr->endStreaming();
}

void vorx_client_send_start_mark(VORXClientHandle handle, int number, const char* name)
{
    if (Client* const client_ptr = clientFor(handle)) {
        // The text is converted only once the handle has proved live, so a dead handle does not
        // also trip the assertion on a null name.
        client_ptr->sendStartMark(number, textOf(name));
    }
}

void vorx_client_send_end_mark(VORXClientHandle handle, int number, const char* name)
{
    if (Client* const client_ptr = clientFor(handle)) client_ptr->sendEndMark(number, textOf(name));
}

void vorx_client_joint_attached(VORXClientHandle handle, const char* first, const char* second)
{
    if (Client* const client_ptr = clientFor(handle)) {
        client_ptr->jointAttached(textOf(first), textOf(second));
    }
}

void vorx_client_set_sampling_enabled(VORXClientHandle handle, int enabled)
{
    // Compares with zero instead of testing for 1, so 2 or -1 enables sampling as well.
    if (Client* const client_ptr = clientFor(handle)) client_ptr->setSamplingEnabled(enabled != 0);
}

int vorx_client_sample_channel_count(VORXClientHandle handle)
{
    const Client* const client_ptr = clientFor(handle);
    return client_ptr ? client_ptr->sampleChannelCount() : 0;
}

int vorx_client_sample(VORXClientHandle handle, float* values, int capacity, float time_delta)
{
    Client* const client_ptr = clientFor(handle);
    if (!client_ptr) return 0;
    // A null buffer is accepted when capacity is zero or negative, because nothing would be
    // written to it; such a call can be used just to advance the play position.
    assert(values || capacity <= 0);
    // Bound by reference so that sample fills the client's own buffer; a copy here would lose the
    // reuse of its storage.
    vorx::ChannelValues& sampled = client_ptr->sampled;
    if (!client_ptr->sample(sampled, time_delta)) return 0;
    // The play position has advanced whatever room the caller gave.
    if (!values || capacity <= 0) return 0;
    // Takes the smaller of the two sizes: 60 sampled values with a capacity of 32 copy 32, and
    // with a capacity of 100 copy 60. Casting capacity is sound because the return above has
    // removed zero and negative values.
    const std::size_t n =
        sampled.size() < std::size_t(capacity) ? sampled.size() : std::size_t(capacity);
    for (std::size_t i = 0; i < n; ++i) values[i] = sampled[i];
    // Fits an int because n is at most capacity. Elements of the caller's buffer from n onwards
    // are left as they were.
    return int(n);
}

void vorx_client_set_error_occurred_callback(VORXClientHandle handle,
                                             VORXErrorOccurredCallback callback)
{
    // This and the setters below differ only in the field they name. Null is stored like any other
    // value and makes the matching override skip its event.
    setCallback(handle, &Client::error_occurred_callback, callback);
}

void vorx_client_set_connection_established_callback(VORXClientHandle handle,
                                                     VORXConnectionEstablishedCallback callback)
{
    setCallback(handle, &Client::connection_established_callback, callback);
}

void vorx_client_set_connection_closed_callback(VORXClientHandle handle,
                                                VORXConnectionClosedCallback callback)
{
    setCallback(handle, &Client::connection_closed_callback, callback);
}

void vorx_client_set_skeleton_changed_callback(VORXClientHandle handle,
                                               VORXSkeletonChangedCallback callback)
{
    // Install this before polling for events: a skeleton that arrives while no callback is set is
    // not kept for the accessors, which work only during the callback.
    setCallback(handle, &Client::skeleton_changed_callback, callback);
}

void vorx_client_set_attach_joint_callback(VORXClientHandle handle,
                                           VORXAttachJointCallback callback)
{
    setCallback(handle, &Client::attach_joint_callback, callback);
}

void vorx_client_set_set_joint_property_value_callback(VORXClientHandle handle,
                                                       VORXSetJointPropertyValueCallback callback)
{
    setCallback(handle, &Client::set_joint_property_value_callback, callback);
}

void vorx_client_set_on_line_changed_callback(VORXClientHandle handle,
                                              VORXOnLineChangedCallback callback)
{
    setCallback(handle, &Client::on_line_changed_callback, callback);
}

void vorx_client_set_streaming_changed_callback(VORXClientHandle handle,
                                                VORXStreamingChangedCallback callback)
{
    setCallback(handle, &Client::streaming_changed_callback, callback);
}

void vorx_client_set_frame_received_callback(VORXClientHandle handle,
                                             VORXFrameReceivedCallback callback)
{
    setCallback(handle, &Client::frame_received_callback, callback);
}

void vorx_client_set_mark_received_callback(VORXClientHandle handle,
                                            VORXMarkReceivedCallback callback)
{
    setCallback(handle, &Client::mark_received_callback, callback);
}

int vorx_client_get_channel_count(VORXClientHandle handle)
{
    const vorx::SkeletonData* const skeleton_data_ptr = skeletonDataFor(handle);
    // The fallback 0 equals the answer for a skeleton without channels, so the return value alone
    // does not tell a misuse from an empty skeleton.
    return skeleton_data_ptr ? skeleton_data_ptr->channel_count : 0;
}

int vorx_client_get_joint_count(VORXClientHandle handle)
{
    const vorx::SkeletonData* const skeleton_data_ptr = skeletonDataFor(handle);
    return skeleton_data_ptr ? int(skeleton_data_ptr->joints.size()) : 0;
}

const char* vorx_client_get_joint_name(VORXClientHandle handle, VORXJointIndex joint)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    // Null means that the lookup failed; a joint whose name is empty still gives a non-null
    // pointer to an empty string.
    return joint_data_ptr ? joint_data_ptr->name.c_str() : nullptr;
}

const char* vorx_client_get_parent_joint_name(VORXClientHandle handle, VORXJointIndex joint)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    return joint_data_ptr ? joint_data_ptr->parent_name.c_str() : nullptr;
}

void vorx_client_get_joint_rotation_order(VORXClientHandle handle, VORXJointIndex joint,
                                          VORXAxis* order)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    // Asserted after the joint lookup but before the shared return, so a null output is caught in
    // a checked build even when the joint was found.
    assert(order);
    if (!joint_data_ptr || !order) return;
    // Writes exactly three entries, so the caller's array needs room for three. An order of Z, X,
    // Y comes out as 2, 0, 1. When a check above fails the array keeps its old contents.
    for (std::size_t i = 0; i < 3; ++i) order[i] = makeAxis(joint_data_ptr->rotation_order[i]);
}

int vorx_client_get_joint_transform_count(VORXClientHandle handle, VORXJointIndex joint)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    return joint_data_ptr ? int(joint_data_ptr->transforms.size()) : 0;
}

VORXTransformType vorx_client_get_joint_transform_type(VORXClientHandle handle,
                                                       VORXJointIndex joint,
                                                       VORXTransformIndex transform)
{
    const vorx::Transform* const transform_ptr = transformFor(handle, joint, transform);
    // The enum has no value for failure, so a failed lookup reads as a translation, the same as a
    // real one. Callers should keep the index below the joint's transform count.
    return transform_ptr ? makeTransformType(transform_ptr->type) : VORX_TRANSLATION_TRANSFORM;
}

VORXAxis vorx_client_get_joint_transform_axis(VORXClientHandle handle, VORXJointIndex joint,
                                              VORXTransformIndex transform)
{
    const vorx::Transform* const transform_ptr = transformFor(handle, joint, transform);
    return transform_ptr ? makeAxis(transform_ptr->axis) : VORX_X_AXIS;
}

int vorx_client_get_joint_transform_channel_number(VORXClientHandle handle, VORXJointIndex joint,
                                                   VORXTransformIndex transform)
{
    const vorx::Transform* const transform_ptr = transformFor(handle, joint, transform);
    // The 0 of a failed lookup is also a usable channel index. A real result may be negative, so
    // it has to be range-checked before it indexes a frame's values.
    return transform_ptr ? int(transform_ptr->channel_number) : 0;
}

void vorx_client_get_joint_base_translation(VORXClientHandle handle, VORXJointIndex joint,
                                            float* xyz)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    // The joint is resolved first and writeVector then checks the output pointer, so xyz is
    // untouched if either one is bad.
    if (joint_data_ptr) writeVector(joint_data_ptr->base_translation, xyz);
}

void vorx_client_get_joint_base_rotation(VORXClientHandle handle, VORXJointIndex joint, float* xyz)
{
    const vorx::JointData* const joint_data_ptr = jointDataFor(handle, joint);
    if (joint_data_ptr) writeVector(joint_data_ptr->base_rotation, xyz);
}
