/*
 * Turns a parsed BVH hierarchy into the joint records that the protocol sends. skeletonFromBvh
 * checks the limits, then walks the joints in file order, taking each parent's name from a record
 * already built and each Euler order from rotationOrderForChannels, while one running counter
 * numbers the channels over all joints. Every failure leaves the skeleton empty and *error set.
 */
#include "simskeleton.h"

namespace vorxtools {

namespace {

// The protocol carries joint counts as 16 bits and channel numbers as signed
// 16 bits on the receiving side.
constexpr std::size_t kMaxJoints = 65535;
constexpr int kMaxChannels = 32767;

// BVH axes count from 0 here and the protocol's from 1, so axis 2 is sent as 3.
VORXClass::Axis protocolAxis(int axis)
{
    return VORXClass::Axis(axis + 1);
}

}  // namespace

std::array<VORXClass::Axis, 3> rotationOrderForChannels(const std::vector<BvhChannel>& channels)
{
    // The BVH order from the outermost rotation to the innermost.
    int bvh_order[3];
    int n = 0;
    bool seen[3] = {false, false, false};
    for (BvhChannel c : channels) {
        if (!isBvhRotation(c) || seen[bvhChannelAxis(c)]) continue;
        seen[bvhChannelAxis(c)] = true;
        bvh_order[n++] = bvhChannelAxis(c);
    }
    // For rotation channels about axes 2 and 0, bvh_order is 2, 0 and the missing 1 is appended;
    // reversed and shifted by one, the result is 2, 1, 3.
    for (int axis = 0; axis < 3; ++axis) {
        if (!seen[axis]) bvh_order[n++] = axis;
    }
    return {{protocolAxis(bvh_order[2]), protocolAxis(bvh_order[1]), protocolAxis(bvh_order[0])}};
}

bool skeletonFromBvh(const Bvh& bvh, VORXClass::AnimationData* skeleton, std::string* error)
{
    skeleton->clear();
    if (bvh.joints.size() > kMaxJoints) {
        *error = "the clip has " + std::to_string(bvh.joints.size()) +
                 " joints and End Sites; a skeleton can have at most 65535";
        return false;
    }
    if (bvh.channelCount() > kMaxChannels) {
        *error = "the clip has " + std::to_string(bvh.channelCount()) +
                 " channels; a skeleton can have at most 32767";
        return false;
    }
    int channel = 0;
    skeleton->joints.reserve(bvh.joints.size());
    for (const BvhJoint& j : bvh.joints) {
        VORXClass::JointData joint;
        // Reads the parent from the records already pushed, so a parent must stand before its
        // children in bvh.joints.
        const std::string parent =
            j.parent < 0 ? std::string() : skeleton->joints[std::size_t(j.parent)].name;
        joint.name = j.end_site ? bvhEndSiteName(parent) : j.name;
        joint.parent_name = parent;
        joint.rotation_order = rotationOrderForChannels(j.channels);
        for (BvhChannel c : j.channels) {
            const auto type = isBvhRotation(c) ? VORXClass::Transform::RotationType
                                               : VORXClass::Transform::TranslationType;
            // The channel limit above keeps this number within 16 signed bits.
            joint.transforms.emplace_back(type, protocolAxis(bvhChannelAxis(c)),
                                          std::int16_t(channel++));
        }
        joint.base_translation = VORXClass::Vector3(j.offset[0], j.offset[1], j.offset[2]);
        // Each joint record travels whole in one packet, after the 3 bytes of
        // an 'A' packet's head and its own 2-byte length.
        if (VORXConnection::_jointDataSize(joint) + 5 > VORXConnection::max_packet_size) {
            *error = "the joint named \"" + joint.name.substr(0, 40) + "...\" is too large to send";
            skeleton->clear();
            return false;
        }
        skeleton->joints.push_back(std::move(joint));
    }
    skeleton->n_channels = channel;
    return true;
}

}  // namespace vorxtools
