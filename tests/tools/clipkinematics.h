// An independent forward kinematics of a BVH clip, and the skeleton the
// simulator sends for it, for the tests of what the tools compute from a
// stream.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "bvh.h"
#include "simskeleton.h"
#include "vorxsdkclient.h"

namespace vorxtools {

typedef std::array<double, 3> Vec;

// v rotated by degrees about the unit axis (Rodrigues), with no matrices.
inline Vec rotated(const Vec& v, int axis, double degrees)
{
    const double t = degrees * 3.14159265358979323846 / 180.0;
    Vec k{0, 0, 0};
    k[std::size_t(axis)] = 1;
    const Vec cross{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2],
                    k[0] * v[1] - k[1] * v[0]};
    const double dot = v[std::size_t(axis)];
    Vec out;
    for (int i = 0; i < 3; ++i)
        out[std::size_t(i)] = v[std::size_t(i)] * std::cos(t) +
                              cross[std::size_t(i)] * std::sin(t) +
                              k[std::size_t(i)] * dot * (1 - std::cos(t));
    return out;
}

// A BVH joint's origin in the world as the file means it: walking up from the
// joint, a point in a joint's frame is rotated by its channels (the last
// rotation channel acts first), then moved by its OFFSET and position
// channels into its parent's frame.
inline Vec bvhWorldOrigin(const Bvh& bvh, int joint, const float* frame)
{
    std::vector<int> first_channel(bvh.joints.size());
    int c = 0;
    for (std::size_t j = 0; j < bvh.joints.size(); ++j) {
        first_channel[j] = c;
        c += int(bvh.joints[j].channels.size());
    }
    Vec p{0, 0, 0};
    bool origin = true;
    for (int j = joint; j >= 0; j = bvh.joints[std::size_t(j)].parent) {
        const BvhJoint& b = bvh.joints[std::size_t(j)];
        if (!origin) {
            for (std::size_t k = b.channels.size(); k-- > 0;)
                if (isBvhRotation(b.channels[k]))
                    p = rotated(p, bvhChannelAxis(b.channels[k]),
                                frame[first_channel[std::size_t(j)] + int(k)]);
        }
        origin = false;
        for (int i = 0; i < 3; ++i) p[std::size_t(i)] += b.offset[std::size_t(i)];
        for (std::size_t k = 0; k < b.channels.size(); ++k)
            if (!isBvhRotation(b.channels[k]))
                p[std::size_t(bvhChannelAxis(b.channels[k]))] +=
                    frame[first_channel[std::size_t(j)] + int(k)];
    }
    return p;
}

// The skeleton the simulator sends for a clip, as the C++ interface hands it
// over (axes and transform types counted from 0).
inline vorx::SkeletonData sentSkeleton(const Bvh& bvh)
{
    VORXClass::AnimationData sent;
    std::string error;
    EXPECT_TRUE(skeletonFromBvh(bvh, &sent, &error)) << error;
    vorx::SkeletonData out;
    out.channel_count = sent.n_channels;
    for (const VORXClass::JointData& j : sent.joints) {
        vorx::JointData joint;
        joint.name = j.name;
        joint.parent_name = j.parent_name;
        for (int k = 0; k < 3; ++k)
            joint.rotation_order[std::size_t(k)] =
                vorx::Axis::Value(int(j.rotation_order[std::size_t(k)]) - 1);
        for (const VORXClass::Transform& t : j.transforms) {
            vorx::Transform x;
            x.type = t.type == VORXClass::Transform::RotationType
                         ? vorx::TransformType::Rotation
                         : vorx::TransformType::Translation;
            x.axis = vorx::Axis::Value(int(t.axis) - 1);
            x.channel_number = t.channel_number;
            joint.transforms.push_back(x);
        }
        joint.base_translation = {j.base_translation[0], j.base_translation[1],
                                  j.base_translation[2]};
        out.joints.push_back(joint);
    }
    return out;
}

}  // namespace vorxtools
