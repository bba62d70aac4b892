// VORXAdaptiveSampler: channel values at the application's own pace. It keeps
// the five most recent frames with their arrival times, estimates the frame
// rate from them and advances a play position, in frame numbers, by the time
// the application says has passed. Between two stored frames translations are
// interpolated linearly and each joint's rotation as one rotation; elsewhere
// the nearest stored frame is returned as it is.
#pragma once

#include <array>
#include <vector>

#include "misc/vorxconnection.h"

class VORXAdaptiveSampler
{
public:
    typedef std::vector<float> ChannelValues;

    // skeleton_ptr must outlive the sampler; its owner may overwrite the
    // skeleton, and then clears the sampler. What the skeleton fixes for the
    // interpolation (channels, rotation sequences) is worked out when the
    // first frame after construction or clear arrives.
    explicit VORXAdaptiveSampler(const VORXClass::AnimationData* skeleton_ptr);
    ~VORXAdaptiveSampler();
    VORXAdaptiveSampler(const VORXAdaptiveSampler&) = delete;
    VORXAdaptiveSampler& operator=(const VORXAdaptiveSampler&) = delete;

    // Stores a copy of the frame as the newest; the oldest of five is dropped.
    // Once five frames are stored, the storage of the dropped one is reused.
    // What the frame fixes for the interpolation (each joint's rotation, and
    // the rotation from the previous frame's) is worked out here, once.
    void addFrame(const ChannelValues& values, int frame, double time);

    // Drops every stored frame (keeping their storage) and unsets the play
    // position.
    void clear();

    // Advances the play position by delta seconds (back when negative) and
    // replaces values with the values there. Returns false, changing nothing,
    // when no frame is stored or no stored frame lies within the largest float
    // of the new position (a NaN or infinite delta, for one).
    // Allocates nothing once the skeleton's first frame is stored, as long as
    // values has room for the frame.
    bool sampleAtTimeDelta(double delta, ChannelValues& values);

private:
    struct StoredFrame
    {
        int frame = 0;
        ChannelValues values;
        double time = 0.0;  // arrival, seconds since the epoch
        // What the frame fixes for each joint of the plan, by element
        // (Nk/rotationlanes.h) over _n_lanes joints: its translations; whether
        // it has a rotation sequence and finite rotations in this frame, and
        // then its rotation matrix; whether the frame before it was of the
        // same length with the joint's rotation too, and then the rotation
        // vector of rotation * previous rotation^T.
        std::vector<float> translation;
        std::vector<int> rotatable;  // all bits set, or none
        std::vector<float> rotation;
        std::vector<unsigned char> has_step;
        std::vector<float> step;
    };

    // Where a joint's transform writes to: its channel, and the element of a
    // sample's translations and rotations (in degrees) at hand for it, -1
    // for a transform of neither kind or axis.
    struct ChannelUse
    {
        int channel;
        long source;
    };

    // What a joint of the skeleton fixes for the interpolation.
    struct JointPlan
    {
        // Whether the rotation order is in the domain of the Euler-angle
        // conversions (x, y and z once each); then its axis sequence.
        bool has_sequence;
        std::array<int, 3> sequence;
        // The channel each translation and rotation about x, y, z is read
        // from: that of the joint's last such transform, -1 when none.
        std::array<int, 3> translation_channel;
        std::array<int, 3> rotation_channel;
        // The joint's transforms [first_use, end_use) of _uses, in order.
        std::size_t first_use;
        std::size_t end_use;
    };

    static constexpr int _n_slots = 5;

    void _planSkeleton();

    // Fills stored's joint states; previous is the frame stored before it, or
    // null.
    void _prepareFrame(StoredFrame& stored, const StoredFrame* previous);

    // Writes to result (replacing its contents) the values at fraction (0..1)
    // of the way from older to newer, which must hold the same number of
    // values and newer the step from older. Channels that no transform names
    // are 0.
    void _interpolateValues(const StoredFrame& older, const StoredFrame& newer, double fraction,
                            ChannelValues& result);

    const VORXClass::AnimationData* _skeleton_ptr;
    double _last_position;
    // Slots 0.._n_frames-1 hold the stored frames, slot 0 the newest; the
    // other slots hold storage not in use. Each slot points to one of
    // _storage, each of which one slot points to.
    std::array<StoredFrame, _n_slots> _storage;
    std::array<StoredFrame*, _n_slots> _frames;
    int _n_frames;
    std::vector<JointPlan> _plan;
    std::vector<ChannelUse> _uses;
    // The joints of the plan rounded up to whole lanes of eight. Joints
    // without a rotation are worked on with zero angles, the lanes beyond
    // the joints with the first joint's angles, and their results ignored.
    std::size_t _n_lanes = 0;
    // Each joint's axis sequence by element, 1, 2, 3 where it has none, and
    // whether it has one (all bits set, or none).
    std::vector<int> _sequences;
    std::vector<int> _has_sequence;
    // The channel each joint reads its translations and rotations from, by
    // element (-1 for none); the frame length that holds all of them (the
    // largest size_t when some joint has none); the bounds of the channels
    // the transforms name.
    std::vector<int> _reads;
    std::size_t _reads_end = 0;
    std::size_t _channel_end = 0;  // the largest plus one, 0 for none
    bool _negative_channel = false;
    // Room for the work of a frame or a sample, sized with the plan: the
    // arguments and results of the elementary functions and what is carried
    // between them, by element.
    std::vector<float> _work_y, _work_x, _work_sin, _work_cos, _work_angle, _work_vector;
    std::vector<float> _work_length, _work_w;
    std::vector<int> _work_how;
    // The arrays used most, as one.
    struct Work
    {
        float* y;
        float* x;
        float* s;
        float* c;
        float* a;
    };
    Work _work()
    {
        return Work{_work_y.data(), _work_x.data(), _work_sin.data(), _work_cos.data(),
                    _work_angle.data()};
    }
};

// The axis number, 1..3, of an axis.
int AxisId(VORXClass::Axis axis);

// Fills trans with the joint's translations by axis and rot with its rotations
// in radians by axis; axes without a channel get 0, and so does a channel
// number outside values.
void GetJointValues(float trans[3], float rot[3], const VORXClass::JointData& joint,
                    const std::vector<float>& values);

// Writes the joint's translations and rotations (radians, converted to degrees)
// into the channels its transforms name; a channel outside values is skipped.
void SetJointValues(const float trans[3], const float rot[3], const VORXClass::JointData& joint,
                    std::vector<float>& values);

// The joint's axis sequence: its rotation order read backwards, so that the
// composed matrix is E(order[0]) * E(order[1]) * E(order[2]).
std::array<int, 3> GetRotationSequence(const VORXClass::JointData& joint);

float DegToRad(float degrees);
float RadToDeg(float radians);
