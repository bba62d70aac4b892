// How the simulator streams a BVH clip: the hierarchy as the protocol's
// skeleton, the frame lines as frames.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "bvh.h"
#include "misc/vorxconnection.h"

namespace vorxtools {

// The rotation order to send for a joint whose channels are these. BVH
// composes the rotation channels c1 c2 c3, in the order they stand, as the
// column-vector product R(c1) R(c2) R(c3); the receiving sampler composes
// E(order[0]) E(order[1]) E(order[2]) with row-vector matrices, the
// transposes, so the order is c3, c2, c1. A joint with rotation channels
// about fewer than three axes gets the missing axes as the innermost
// rotations, where their zero angles change nothing. A repeated axis counts
// once.
std::array<VORXClass::Axis, 3> rotationOrderForChannels(const std::vector<BvhChannel>& channels);

// The skeleton of a clip. Each joint's OFFSET is its base translation, each
// channel one transform, numbered over the file in order so that channel k is
// value k of a frame line; an End Site is a joint without transforms named
// bvhEndSiteName(parent). Returns false with *error set when the protocol
// cannot carry the clip (more than 65535 joints or 32767 channels, or a joint
// or channel number out of range).
bool skeletonFromBvh(const Bvh& bvh, VORXClass::AnimationData* skeleton, std::string* error);

}  // namespace vorxtools
