// The sampler's work done with Eigen, as the baseline of the sampler row: for
// each joint, its Euler angles in both frames to quaternions, a slerp, and
// back to Euler angles in the same order; translations linearly.
#pragma once

#include <vector>

namespace vorxbench {

// Joint j holds translations x, y, z in channels 6j..6j+2 and rotations about
// x, y, z (degrees) in 6j+3..6j+5; orders[j] lists its rotation axes (0..2) in
// the order the rotations are composed.
struct EigenJob
{
    std::vector<std::vector<int>> orders;

    // Writes the values at fraction (0..1) from older to newer into out.
    void interpolate(const std::vector<float>& older, const std::vector<float>& newer,
                     float fraction, std::vector<float>& out) const;
};

// The orders of the skeleton that sessionStart builds for n_joints joints.
EigenJob eigenJobFor(int n_joints);

}  // namespace vorxbench
