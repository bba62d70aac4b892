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

    // skeleton_ptr is read at every sample and must outlive the sampler; its
    // owner may overwrite the skeleton, and then clears the sampler.
    explicit VORXAdaptiveSampler(const VORXClass::AnimationData* skeleton_ptr);
    ~VORXAdaptiveSampler();
    VORXAdaptiveSampler(const VORXAdaptiveSampler&) = delete;
    VORXAdaptiveSampler& operator=(const VORXAdaptiveSampler&) = delete;

    // Stores a copy of the frame as the newest; the oldest of five is dropped.
    void addFrame(const ChannelValues& values, int frame, double time);

    // Drops every stored frame and unsets the play position.
    void clear();

    // Advances the play position by delta seconds (back when negative) and
    // replaces values with the values there. Returns false, changing nothing,
    // when no frame is stored or no stored frame lies within the largest float
    // of the new position (a NaN or infinite delta, for one).
    bool sampleAtTimeDelta(double delta, ChannelValues& values);

private:
    struct StoredFrame
    {
        int frame;
        ChannelValues values;
        double time;  // arrival, seconds since the epoch
    };

    static constexpr int _n_slots = 5;

    // The values at fraction (0..1) of the way from older to newer, which must
    // hold the same number of values. Channels that no transform names are 0.
    ChannelValues _interpolateValues(const ChannelValues& older, const ChannelValues& newer,
                                     double fraction) const;

    const VORXClass::AnimationData* _skeleton_ptr;
    double _last_position;
    // Slot 0 holds the newest frame; occupied slots run unbroken from slot 0.
    std::array<StoredFrame*, _n_slots> _frames;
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
