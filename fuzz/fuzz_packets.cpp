// Every packet parser on an arbitrary body. The input is a whole body as it
// arrives (type byte first); each parser gets the cursor after the type byte,
// whatever the type, and must return without reading outside the body, with
// outputs that hold only what the protocol can express. What parses is built
// again with the project's own builders and must parse back the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Nk/binarybuffer.h"
#include "Nk/except.h"
#include "fuzz_check.h"
#include "misc/vorxconnection.h"

namespace {

typedef VORXClass::AnimationData AnimationData;
typedef VORXClass::JointData JointData;
typedef VORXClass::Transform Transform;
typedef VORXClass::Timecode Timecode;

bool isAxis(VORXClass::Axis axis)
{
    return axis == VORXClass::XAxis || axis == VORXClass::YAxis || axis == VORXClass::ZAxis;
}

// A joint as a parser may leave it, even half read: every axis and transform
// it holds is one the protocol has, at most six transforms, three-element
// vectors.
void checkJoint(const JointData& joint, bool complete)
{
    for (VORXClass::Axis axis : joint.rotation_order) {
        VORX_FUZZ_CHECK(isAxis(axis) || (!complete && axis == VORXClass::Axis(0)));
    }
    VORX_FUZZ_CHECK(joint.transforms.size() <= 6);
    for (const Transform& t : joint.transforms) {
        VORX_FUZZ_CHECK(t.type == Transform::TranslationType || t.type == Transform::RotationType);
        VORX_FUZZ_CHECK(isAxis(t.axis));
    }
    VORX_FUZZ_CHECK(joint.base_translation.size() == 3 && joint.base_rotation.size() == 3);
    if (complete) {
        VORX_FUZZ_CHECK(joint.name.find('\0') == std::string::npos);
        VORX_FUZZ_CHECK(joint.parent_name.find('\0') == std::string::npos);
    }
}

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameJoint(const JointData& a, const JointData& b)
{
    if (a.name != b.name || a.parent_name != b.parent_name ||
        a.rotation_order != b.rotation_order || a.transforms.size() != b.transforms.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.transforms.size(); ++i) {
        const Transform& s = a.transforms[i];
        const Transform& t = b.transforms[i];
        if (s.type != t.type || s.axis != t.axis || s.channel_number != t.channel_number) {
            return false;
        }
    }
    for (std::size_t k = 0; k < 3; ++k) {
        if (!sameBits(a.base_translation[k], b.base_translation[k]) ||
            !sameBits(a.base_rotation[k], b.base_rotation[k])) {
            return false;
        }
    }
    return true;
}

void checkCursor(const NkBinaryBuffer& body, const unsigned char* cursor)
{
    VORX_FUZZ_CHECK(cursor >= body.begin() && cursor <= body.end());
}

// A skeleton that parsed is sent again, when it can be: the 'a' packet the
// builder makes of it parses back to the same joints.
void roundTripSkeleton(const AnimationData& data)
{
    for (const JointData& joint : data.joints) {
        for (const Transform& t : joint.transforms) {
            if (t.channel_number < 0) return;  // received, but not sendable
        }
    }
    NkBinaryBuffer built;
    std::size_t n_put = 0;
    VORXConnection::putAnimationData(built, data, &n_put);
    if (n_put != data.joints.size()) return;  // needs 'A' packets too
    const unsigned char* cursor = built.begin() + 1;
    AnimationData back;
    std::size_t total = 0;
    VORX_FUZZ_CHECK(VORXConnection::getAnimationData(built, &cursor, &back, &total));
    VORX_FUZZ_CHECK(cursor == built.end());
    VORX_FUZZ_CHECK(total == data.joints.size() && back.n_channels == data.n_channels);
    VORX_FUZZ_CHECK(back.joints.size() == data.joints.size());
    for (std::size_t i = 0; i < data.joints.size(); ++i) {
        VORX_FUZZ_CHECK(sameJoint(back.joints[i], data.joints[i]));
    }
}

void fuzzAnimationData(NkBinaryBuffer& body, const unsigned char* start)
{
    const unsigned char* cursor = start;
    AnimationData data;
    data.joints.resize(3);  // left over from an earlier parse
    std::size_t total = 99999;
    const bool ok = VORXConnection::getAnimationData(body, &cursor, &data, &total);
    checkCursor(body, cursor);
    for (std::size_t i = 0; i < data.joints.size(); ++i) {
        checkJoint(data.joints[i], ok || i + 1 < data.joints.size());
    }
    if (ok) {
        VORX_FUZZ_CHECK(total >= data.joints.size() && total <= 65535);
        VORX_FUZZ_CHECK(data.n_channels >= 0 && data.n_channels <= 65535);
        roundTripSkeleton(data);
    }
}

void fuzzAdditionalJoints(NkBinaryBuffer& body, const unsigned char* start)
{
    const unsigned char* cursor = start;
    AnimationData data;
    data.joints.resize(2);
    data.joints[0].name = "kept";
    data.joints[1].transforms.emplace_back(Transform::RotationType, VORXClass::ZAxis, 7);
    const bool ok = VORXConnection::getAdditionalJoints(body, &cursor, &data);
    checkCursor(body, cursor);
    VORX_FUZZ_CHECK(data.joints.size() >= 2);
    VORX_FUZZ_CHECK(data.joints[0].name == "kept" && data.joints[1].transforms.size() == 1);
    for (std::size_t i = 2; i < data.joints.size(); ++i) {
        checkJoint(data.joints[i], ok || i + 1 < data.joints.size());
    }
}

void fuzzJointData(NkBinaryBuffer& body, const unsigned char* start)
{
    const unsigned char* cursor = start;
    JointData joint;
    const bool ok = VORXConnection::_getJointData(body, &cursor, &joint);
    checkCursor(body, cursor);
    checkJoint(joint, ok);
}

void fuzzFrame(NkBinaryBuffer& body, const unsigned char* start, int n_channels)
{
    const unsigned char* cursor = start;
    int frame = -12345;
    std::vector<float> values;
    Timecode timecode(1, 2, 3, 4);
    const bool ok = VORXConnection::getFrame(body, &cursor, &frame, &values, n_channels, &timecode);
    checkCursor(body, cursor);
    if (body.end() - start >= 4) {
        VORX_FUZZ_CHECK(values.size() == static_cast<std::size_t>(n_channels));
    }
    if (!ok) return;
    VORX_FUZZ_CHECK(timecode.isNull() || Timecode::isValid(timecode.hours(), timecode.minutes(),
                                                           timecode.seconds(), timecode.frames()));
    // The sender takes no negative frame number and at most 65535 bytes.
    if (frame < 0 || 4 * values.size() + 10 > VORXConnection::max_packet_size) return;
    NkBinaryBuffer built;
    VORXConnection::putFrameData(built, frame, values, timecode);
    const unsigned char* again = built.begin() + 1;
    int frame_back = -1;
    std::vector<float> values_back;
    Timecode timecode_back;
    VORX_FUZZ_CHECK(VORXConnection::getFrame(built, &again, &frame_back, &values_back, n_channels,
                                             &timecode_back));
    VORX_FUZZ_CHECK(again == built.end() && frame_back == frame);
    for (std::size_t i = 0; i < values.size(); ++i) {
        VORX_FUZZ_CHECK(sameBits(values[i], values_back[i]));
    }
    VORX_FUZZ_CHECK(timecode_back.isNull() == timecode.isNull());
    if (!timecode.isNull()) {
        VORX_FUZZ_CHECK(timecode_back.hours() == timecode.hours() &&
                        timecode_back.minutes() == timecode.minutes() &&
                        timecode_back.seconds() == timecode.seconds() &&
                        timecode_back.frames() == timecode.frames());
    }
}

void fuzzStrings(NkBinaryBuffer& body, const unsigned char* start)
{
    {
        const unsigned char* cursor = start;
        VORXClass::Mark mark;
        mark.number = 77;
        if (VORXConnection::getMarkData(body, &cursor, &mark)) {
            VORX_FUZZ_CHECK(mark.type == VORXClass::StartMarkType ||
                            mark.type == VORXClass::EndMarkType);
        } else {
            VORX_FUZZ_CHECK(mark.number == 77 && mark.type == VORXClass::MarkType(0));
        }
        checkCursor(body, cursor);
    }
    {
        const unsigned char* cursor = start;
        std::string first, second;
        VORXConnection::getJointAttachData(body, &cursor, &first, &second);
        checkCursor(body, cursor);
    }
    {
        const unsigned char* cursor = start;
        VORXClass::JointPropertyValue value;
        VORXConnection::getJointPropertyValueData(body, &cursor, &value);
        checkCursor(body, cursor);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > VORXConnection::max_packet_size) return 0;  // no such body arrives
    NkBinaryBuffer body(static_cast<int>(size));
    if (size > 0) std::memcpy(body.begin(), data, size);
    const unsigned char* start = size > 0 ? body.begin() + 1 : body.begin();

    fuzzAnimationData(body, start);
    fuzzAdditionalJoints(body, start);
    fuzzJointData(body, start);
    // No channels, one, as many as the body holds (with and without a
    // timecode) and more than that.
    const int room = static_cast<int>((body.end() - start - 4) / 4);
    const int counts[] = {0, 1, room > 0 ? room : 0, room > 1 ? room - 1 : 0, room + 1, room + 64};
    for (int n_channels : counts) {
        fuzzFrame(body, start, n_channels);
    }
    fuzzStrings(body, start);
    // Parsers report on the standard error stream only.
    VORX_FUZZ_CHECK(!NkErrorOccurred());
    return 0;
}
