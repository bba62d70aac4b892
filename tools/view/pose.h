// World positions of a skeleton's joints: the one place where vorx-view turns
// channel values into points, whatever draws them.
#pragma once

#include <vector>

#include "vorxsdkclient.h"

namespace vorxtools {

// For each joint, the index of its parent in skeleton.joints (the first joint
// of that name), or -1 for a root, a parent that is missing and a joint on a
// cycle of parents.
std::vector<int> jointParents(const vorx::SkeletonData& skeleton);

// Three numbers a joint, in skeleton order: the joint's origin in the world.
// A joint's matrix is its parent's, times the translation by its base
// translation plus its translation channels, times its base rotation, times
// its channel rotation. Both rotations are composed the way the client's
// sampler composes a joint: with rotation order a, b, c (as sent), the
// rotation about a acts on a vector first, so a BVH joint sent with its
// rotation channels reversed gets the file's usual kinematics. Angles are
// degrees; the channel for an axis is the joint's last transform of that kind
// and axis; a value missing from values counts as 0.
std::vector<float> worldPositions(const vorx::SkeletonData& skeleton, const std::vector<int>& parents,
                                  const vorx::ChannelValues& values);

}  // namespace vorxtools
