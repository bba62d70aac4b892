/*
 * Turns one server's frames and marks into ROS 2 messages and writes them through DDS. The
 * constructor creates one participant, a /tf writer shared by the servers and a set of four
 * writers per server, indexed by server number; publishing is refused unless all of them were
 * created. Messages are DDS C structs that borrow their strings and arrays from the caller's frame
 * or from local vectors, so that memory must stay alive and unmoved until dds_write returns.
 */
#include "publisher.h"

#include <dds/dds.h>

#include "ros_messages.h"

namespace vorxros2 {

namespace {

// How long a reliable write may wait for room in its history before the
// message is given up: short, so a stalled reader holds back nobody.
const dds_duration_t kMaxBlocking = DDS_MSECS(5);

// DDS's C types take char*; it only reads them.
char* text(const std::string& s)
{
    // The pointer is into s itself, so s must outlive the write and stay unmodified; a temporary
    // passed here would dangle.
    return const_cast<char*>(s.c_str());
}
// A literal, not a temporary std::string that would be gone by the write.
char* text(const char* literal)
{
    return const_cast<char*>(literal);
}

builtin_interfaces_msg_dds__Time_ timeOf(const Stamp& s)
{
    builtin_interfaces_msg_dds__Time_ t;
    t.sec = s.sec;
    t.nanosec = s.nanosec;
    return t;
}

// Lends the vector's storage to a DDS sequence without copying. With _release false DDS does not
// free the buffer, which the vector still owns. Don't resize the vector between this call and the
// write, since growth could move the elements. An empty vector gives length 0 and a null buffer.
template <typename Sequence, typename Element>
void setSequence(Sequence* seq, std::vector<Element>& items)
{
    seq->_maximum = seq->_length = std::uint32_t(items.size());
    seq->_buffer = items.empty() ? nullptr : items.data();
    seq->_release = false;
}

}  // namespace

// Splits the time since the epoch into whole seconds and the remaining nanoseconds: 1,500,000,000
// ns becomes sec 1, nanosec 500,000,000.
Stamp stampOf(std::chrono::system_clock::time_point t)
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    Stamp s;
    s.sec = std::int32_t(ns / 1000000000);
    s.nanosec = std::uint32_t(ns % 1000000000);
    return s;
}

// Server 0 has no suffix, so a single-server setup gets plain names: 0 gives "/vorx", 2 gives
// "/vorx/s2".
std::string Publisher::topicNamespace(std::size_t s)
{
    return s == 0 ? "/vorx" : "/vorx/s" + std::to_string(s);
}

Publisher::Publisher(std::uint32_t domain, std::size_t n_servers, const std::string& world_frame)
    : _world_frame(world_frame)
{
    _participant = dds_create_participant(dds_domainid_t(domain), nullptr, nullptr);
    if (_participant < 0) {
        _error = std::string("cannot create a DDS participant: ") + dds_strretcode(_participant) +
                 " (check the configuration CYCLONEDDS_URI names)";
        // _writers is still empty here, so both publish methods return false for every server
        // index.
        return;
    }
    // tf2's listeners: reliable, volatile, the last 100.
    _tf = makeWriter(&tf2_msgs_msg_dds__TFMessage__desc, "/tf", 100, false);
    bool ok = _tf > 0;
    for (std::size_t s = 0; s < n_servers; ++s) {
        const std::string ns = topicNamespace(s);
        Writers w;
        w.joint_states =
            makeWriter(&sensor_msgs_msg_dds__JointState__desc, ns + "/joint_states", 10, false);
        w.skeleton =
            makeWriter(&visualization_msgs_msg_dds__MarkerArray__desc, ns + "/skeleton", 1, false);
        w.frame = makeWriter(&sensor_msgs_msg_dds__TimeReference__desc, ns + "/frame", 100, false);
        // Late joiners get the marks: transient local, the last 100.
        w.marks = makeWriter(&std_msgs_msg_dds__String__desc, ns + "/marks", 100, true);
        // DDS returns errors as negative handles. One failed writer clears ok for good, yet the
        // loop goes on and the set is still pushed, keeping _writers aligned with server numbers.
        ok = ok && w.joint_states > 0 && w.skeleton > 0 && w.frame > 0 && w.marks > 0;
        _writers.push_back(w);
    }
    _ok = ok;
}

Publisher::~Publisher()
{
    // Deleting the participant also deletes the topics and writers created under it, which is why
    // their handles need no cleanup of their own.
    if (_participant > 0) dds_delete(_participant);
}

// Returns the writer's handle, or a negative code with _error set; a later failure overwrites an
// earlier one. The "rt" put before the name is the ROS 2 prefix for topics, so "/tf" is "rt/tf" in
// DDS.
dds_entity_t Publisher::makeWriter(const void* descriptor, const std::string& topic, int depth,
                                   bool transient_local)
{
    const dds_entity_t t =
        dds_create_topic(_participant, static_cast<const dds_topic_descriptor_t*>(descriptor),
                         ("rt" + topic).c_str(), nullptr, nullptr);
    if (t < 0) {
        _error = "cannot create the topic " + topic + ": " + dds_strretcode(t);
        return t;
    }
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, kMaxBlocking);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    dds_qset_durability(qos,
                        transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    const dds_entity_t w = dds_create_writer(_participant, t, qos, nullptr);
    dds_delete_qos(qos);
    if (w < 0) _error = "cannot create a writer for " + topic + ": " + dds_strretcode(w);
    return w;
}

// Writes four messages with the same stamp: transforms, joint states, skeleton lines and the frame
// reference. Returns true only if all four writes succeed.
bool Publisher::publishFrame(std::size_t server, const FrameMessages& f)
{
    if (!_ok || server >= _writers.size()) return false;
    const Writers& w = _writers[server];
    const std::size_t n = f.transforms.size();
    bool ok = true;

    std::vector<geometry_msgs_msg_dds__TransformStamped_> stamped;
    stamped.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        // A transform with a non-finite number is left out and the others still go. The ids are
        // looked up by j, not by position in stamped, so skipping one doesn't shift the names.
        if (!isFinite(f.transforms[j])) continue;
        stamped.emplace_back();
        geometry_msgs_msg_dds__TransformStamped_& t = stamped.back();
        t.header.stamp = timeOf(f.stamp);
        t.header.frame_id = text((*f.parent_ids)[j]);
        t.child_frame_id = text((*f.frame_ids)[j]);
        const RosTransform& r = f.transforms[j];
        t.transform.translation = {r.translation.x, r.translation.y, r.translation.z};
        t.transform.rotation = {r.rotation.x, r.rotation.y, r.rotation.z, r.rotation.w};
    }
    tf2_msgs_msg_dds__TFMessage_ tf;
    setSequence(&tf.transforms, stamped);
    // The write stands before "&& ok" so that it runs even after an earlier failure; swapped, one
    // failed message would suppress the rest.
    ok = dds_write(_tf, &tf) == DDS_RETCODE_OK && ok;

    std::vector<char*> names;
    names.reserve(f.layout->names.size());
    for (const std::string& name : f.layout->names) names.push_back(text(name));
    // f is const and setSequence needs a mutable vector, hence the copy.
    std::vector<double> positions = f.positions;
    std::vector<double> none;
    // Not zero-initialised, so each field, the empty ones included, has to be set before the
    // write.
    sensor_msgs_msg_dds__JointState_ js;
    js.header.stamp = timeOf(f.stamp);
    js.header.frame_id = text("");
    setSequence(&js.name, names);
    setSequence(&js.position, positions);
    setSequence(&js.velocity, none);
    setSequence(&js.effort, none);
    ok = dds_write(w.joint_states, &js) == DDS_RETCODE_OK && ok;

    std::vector<geometry_msgs_msg_dds__Point_> points(f.bones.size());
    for (std::size_t i = 0; i < f.bones.size(); ++i)
        points[i] = {f.bones[i].x, f.bones[i].y, f.bones[i].z};
    std::vector<std_msgs_msg_dds__ColorRGBA_> no_colors;
    std::vector<visualization_msgs_msg_dds__UVCoordinate_> no_uv;
    std::vector<std::uint8_t> no_bytes;
    // Zeroed by the braces, so fields not assigned below, such as pose.position, are 0.
    visualization_msgs_msg_dds__Marker_ marker{};
    marker.header.stamp = timeOf(f.stamp);
    marker.header.frame_id = text(_world_frame);
    marker.ns = text("vorx");
    // A constant namespace and id make each new marker replace the previous one in a viewer
    // instead of piling up.
    marker.id = 0;
    marker.type = 5;    // LINE_LIST
    marker.action = 0;  // ADD
    // Completes the identity quaternion; all zeros would be no valid rotation.
    marker.pose.orientation.w = 1.0;
    marker.scale.x = 0.02;  // the lines' width in metres
    marker.color = {0.2f, 0.8f, 1.0f, 1.0f};
    marker.frame_locked = false;
    setSequence(&marker.points, points);
    setSequence(&marker.colors, no_colors);
    marker.texture_resource = text("");
    marker.texture.header.frame_id = text("");
    marker.texture.format = text("");
    setSequence(&marker.texture.data, no_bytes);
    setSequence(&marker.uv_coordinates, no_uv);
    marker.text = text("");
    marker.mesh_resource = text("");
    marker.mesh_file.filename = text("");
    setSequence(&marker.mesh_file.data, no_bytes);
    marker.mesh_use_embedded_materials = false;
    // Copies the struct but not what its pointers refer to, so points must outlive the write, and
    // changes to marker after this line would not be sent.
    std::vector<visualization_msgs_msg_dds__Marker_> markers{marker};
    visualization_msgs_msg_dds__MarkerArray_ array;
    setSequence(&array.markers, markers);
    ok = dds_write(w.skeleton, &array) == DDS_RETCODE_OK && ok;

    sensor_msgs_msg_dds__TimeReference_ tr;
    tr.header.stamp = timeOf(f.stamp);
    tr.header.frame_id = text(_world_frame);
    // A negative timecode_seconds is sent as 0.
    tr.time_ref.sec = f.timecode_seconds < 0 ? 0 : f.timecode_seconds;
    tr.time_ref.nanosec = 0;
    tr.source = text(f.frame_text);
    ok = dds_write(w.frame, &tr) == DDS_RETCODE_OK && ok;
    return ok;
}

// Borrows mark only for the duration of the write; returns false without writing when setup failed
// or the server index is out of range.
bool Publisher::publishMark(std::size_t server, const std::string& mark)
{
    if (!_ok || server >= _writers.size()) return false;
    std_msgs_msg_dds__String_ s;
    s.data = text(mark);
    return dds_write(_writers[server].marks, &s) == DDS_RETCODE_OK;
}

}  // namespace vorxros2
