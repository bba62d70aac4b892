// A skeleton's joints in space: the one place where the tools turn channel
// values into frames and points, whatever draws or publishes them.
#pragma once

#include <array>
#include <vector>

#include "vorxsdkclient.h"

namespace vorxtools {

// For each joint, the index of its parent in skeleton.joints (the first joint
// of that name), or -1 for a root, a parent that is missing and a joint on a
// cycle of parents.
std::vector<int> jointParents(const vorx::SkeletonData& skeleton);

// Row-major, acting on column vectors.
typedef std::array<double, 9> RotationMatrix;

// A joint's frame in its parent's: a point p of the joint's frame is
// rotation * p + translation in its parent's.
struct LocalTransform
{
    std::array<double, 3> translation;
    RotationMatrix rotation;
};

// For each joint, in skeleton order: the translation is its base translation
// plus its translation channels; the rotation its base rotation times its
// channel rotation, each composed the way the client's sampler composes a
// joint: with rotation order a, b, c (as sent), the rotation about a acts on
// a vector first, so a BVH joint sent with its rotation channels reversed
// gets the file's usual kinematics. Angles are degrees; the channel for an
// axis is the joint's last transform of that kind and axis; a value missing
// from values counts as 0.
std::vector<LocalTransform> localTransforms(const vorx::SkeletonData& skeleton,
                                            const vorx::ChannelValues& values);

// Three numbers a joint, in skeleton order: the joint's origin in the world,
// its localTransforms composed from the root down (a root's frame is the
// world's).
std::vector<float> worldPositions(const vorx::SkeletonData& skeleton,
                                  const std::vector<int>& parents,
                                  const vorx::ChannelValues& values);
// The same from the joints\' localTransforms, already made.
std::vector<float> worldPositions(const std::vector<LocalTransform>& local,
                                  const std::vector<int>& parents);

}  // namespace vorxtools
