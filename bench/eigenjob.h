// The sampler's work done with Eigen, as the baseline of the sampler rows, the
// way a careful application would write it: each received frame's Euler
// angles turned into quaternions once, on arrival; per sample only a slerp
// between the two newest frames and the conversion back to Euler angles in
// the same order; translations linearly.
#pragma once

#include <vector>

namespace vorxbench {

// Joint j holds translations x, y, z in channels 6j..6j+2 and rotations about
// x, y, z (degrees) in 6j+3..6j+5; orders[j] lists its rotation axes (0..2) in
// the order the rotations are composed.
class EigenJob
{
public:
    // The orders of the skeleton that sessionStart builds for n_joints joints.
    explicit EigenJob(int n_joints);

    // Takes a frame of 6 channels a joint as the newest.
    void frameArrived(const std::vector<float>& values);

    // Writes into out the values at fraction (0..1) from the second newest
    // frame to the newest; needs two frames.
    void sample(float fraction, std::vector<float>& out) const;

private:
    struct Frame
    {
        std::vector<float> values;
        std::vector<float> rotations;  // a quaternion (x, y, z, w) a joint
    };

    std::vector<int> _orders;  // three a joint
    Frame _frames[2];
    int _newest = 0;
};

}  // namespace vorxbench
