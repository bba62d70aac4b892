// The stream's data model in ROS 2's words (REP-103): the one place where
// axes, units, rotations, frame ids and joint state names are decided.
//
// Axes: the stream's Y-up (x, y, z) is ROS's (z, x, y): the stream's +z is
// ROS's +x (forward), +x is +y (left), +y is +z (up); a cyclic permutation,
// so right-handed stays right-handed. Lengths are metres: stream units times
// the scale. Rotations are unit quaternions in the same frame.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "pose.h"
#include "vorxsdkclient.h"

namespace vorxros2 {

struct RosVector
{
    double x, y, z;
};

struct RosQuaternion
{
    double x, y, z, w;
};

// A joint's frame in its parent's (tf's transform from the parent frame to
// the joint's).
struct RosTransform
{
    RosVector translation;
    RosQuaternion rotation;
};

// A stream vector in ROS axes, times scale.
RosVector toRos(const std::array<double, 3>& v, double scale);
// A stream rotation in ROS axes, as a unit quaternion with w >= 0; NaNs for
// a matrix that is not finite (a NaN or infinite angle makes one).
RosQuaternion toRos(const vorxtools::RotationMatrix& m);
RosTransform toRos(const vorxtools::LocalTransform& t, double scale);

// Every number of t finite: else no pose to publish.
bool isFinite(const RosTransform& t);

// True for a name ROS accepts as one token: ASCII letters, digits and
// underscores, not starting with a digit, no "__", not ending in '_'.
bool isRosToken(const std::string& name);

// One joint name made a ROS token: every byte other than an ASCII letter,
// digit or underscore becomes '_', runs of '_' become one (so a UTF-8 letter
// becomes one '_'), leading and trailing '_' go; a name left empty is
// "joint", one starting with a digit gets "j" in front.
std::string rosToken(const std::string& name);

// The frame id of each joint of server s (0 for the first), in skeleton
// order: prefix + rosToken(name), with "sN_" after the prefix for the Nth
// server after the first; on the first server, a token that starts like
// that ('s', digits, '_') gets "j" in front, so that no two servers' ids are
// alike. An id already taken (by an earlier joint, case counted, or by
// reserved, the world frame the roots hang from) gets "_2", "_3", ... (the
// first number that makes it distinct).
std::vector<std::string> frameIds(const vorx::SkeletonData& skeleton, const std::string& prefix,
                                  std::size_t server = 0,
                                  const std::string& reserved = std::string());

// Metres per stream unit guessed from the rest pose's height (its extent
// along the stream's y): the common unit (m, dm, cm, mm, inch) that makes it
// between 1 and 2.5 m tall, else the factor that makes it 1.7 m (two
// significant digits); 1 for a skeleton with no height. parents are
// vorxtools::jointParents(skeleton).
double guessScale(const vorx::SkeletonData& skeleton, const std::vector<int>& parents);

// sensor_msgs/JointState's layout: one entry per channel, in channel order.
// Names are FRAMEID_Xrotation (the stream's own axis letter and the kind:
// Xposition .. Zrotation), after the first transform that names the channel,
// or channelN for a channel no transform names; a name already given gets
// "_2", "_3", ... as frame ids do.
struct JointStateLayout
{
    std::vector<std::string> names;
    // Per channel: the factor from the stream's value (degrees or stream
    // units) to the message's (radians or metres).
    std::vector<double> factors;
};
JointStateLayout jointStateLayout(const vorx::SkeletonData& skeleton,
                                  const std::vector<std::string>& frame_ids, double scale);

// The bones for a LINE_LIST marker: for each joint with a parent, the
// parent's world origin and the joint's, in ROS axes and metres, from the
// joints' local transforms.
std::vector<RosVector> bonePoints(const std::vector<vorxtools::LocalTransform>& local,
                                  const std::vector<int>& parents, double scale);

}  // namespace vorxros2
