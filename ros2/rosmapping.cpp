/*
 * Builds what the bridge publishes from a skeleton and its poses, in two stages. When the skeleton
 * changes, the main thread makes the frame ids, takes or guesses a scale, and passes both to the
 * joint state layout; for each frame it then converts local transforms and bone points with that
 * same scale. Nothing here keeps state between calls, so names are made distinct only within one
 * call, and results line up with joints or channels by index.
 */
#include "rosmapping.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "bvh.h"

namespace vorxros2 {

// For example, (1, 2, 3) at scale 0.01 becomes (0.03, 0.01, 0.02).
RosVector toRos(const std::array<double, 3>& v, double scale)
{
    return RosVector{v[2] * scale, v[0] * scale, v[1] * scale};
}

RosQuaternion toRos(const vorxtools::RotationMatrix& m)
{
    // The quaternion of m in the stream's axes, then its vector part in
    // ROS's; the largest of the four candidates keeps the division sound.
    for (double v : m)
        if (!std::isfinite(v)) return RosQuaternion{NAN, NAN, NAN, NAN};
    const double m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[3], m11 = m[4], m12 = m[5], m20 = m[6],
                 m21 = m[7], m22 = m[8];
    const double trace = m00 + m11 + m22;
    double w, x, y, z;
    // 1 + trace is four times w squared, so a positive trace makes s more than 2. Each branch
    // finds one part from s and the other three from sums or differences of mirrored entries over
    // s.
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(1.0 + trace);
        w = 0.25 * s;
        x = (m21 - m12) / s;
        y = (m02 - m20) / s;
        z = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        // With the trace at most 0, the largest diagonal entry marks the largest vector part, and
        // the root's argument is then at least 1.
        const double s = 2.0 * std::sqrt(1.0 + m00 - m11 - m22);
        w = (m21 - m12) / s;
        x = 0.25 * s;
        y = (m01 + m10) / s;
        z = (m02 + m20) / s;
    } else if (m11 > m22) {
        const double s = 2.0 * std::sqrt(1.0 + m11 - m00 - m22);
        w = (m02 - m20) / s;
        x = (m01 + m10) / s;
        y = 0.25 * s;
        z = (m12 + m21) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m22 - m00 - m11);
        w = (m10 - m01) / s;
        x = (m02 + m20) / s;
        y = (m12 + m21) / s;
        z = 0.25 * s;
    }
    const double sign = w < 0.0 ? -1.0 : 1.0;
    const double norm = sign / std::sqrt(w * w + x * x + y * y + z * z);
    // Finite entries so large that the arithmetic ends in NaN give the identity; a matrix with a
    // non-finite entry has already given NaNs, which isFinite() reports.
    if (!std::isfinite(norm)) return RosQuaternion{0, 0, 0, 1};
    // The axis change is itself a rotation, so it permutes the vector part as it does any vector
    // and leaves w alone. A quarter turn about the stream's y has w = y = 0.707 and comes out with
    // w = z = 0.707, a turn about ROS's up.
    return RosQuaternion{z * norm, x * norm, y * norm, w * norm};
}

RosTransform toRos(const vorxtools::LocalTransform& t, double scale)
{
    return RosTransform{toRos(t.translation, scale), toRos(t.rotation)};
}

bool isFinite(const RosTransform& t)
{
    const double all[] = {t.translation.x, t.translation.y, t.translation.z, t.rotation.x,
                          t.rotation.y,    t.rotation.z,    t.rotation.w};
    for (double v : all)
        if (!std::isfinite(v)) return false;
    return true;
}

namespace {

bool isTokenByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool isRosToken(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name.back() == '_') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!isTokenByte((unsigned char)name[i])) return false;
        if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') return false;
    }
    return true;
}

std::string rosToken(const std::string& name)
{
    std::string out;
    for (char ch : name) {
        const char c = isTokenByte((unsigned char)ch) ? ch : '_';
        // Skipping a '_' at the start or after another leaves at most one to pop at the end: "L.
        // Hip_" becomes "L_Hip".
        if (c == '_' && (out.empty() || out.back() == '_')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) return "joint";
    if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), 'j');
    return out;
}

namespace {

// Like the prefix "sN_" that the Nth server after the first puts before its
// tokens.
bool likeServerPrefix(const std::string& token)
{
    // "s12_hip" stops at i = 3 on the '_' and matches; "s_hip" has no digits and "s1" has nothing
    // after them, so neither does. The token must not be empty, which rosToken() ensures.
    std::size_t i = 1;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return token[0] == 's' && i > 1 && i < token.size() && token[i] == '_';
}

// base, or the first of base_2, base_3, ... not taken; taken gets it.
std::string distinct(std::unordered_set<std::string>& taken, const std::string& base)
{
    std::string name = base;
    // The insert both tests and records the name. Suffixed names count as taken too: "hip", "hip",
    // "hip_2" become "hip", "hip_2", "hip_2_2".
    for (unsigned long n = 2; !taken.insert(name).second; ++n)
        name = base + "_" + std::to_string(n);
    return name;
}

}  // namespace

std::vector<std::string> frameIds(const vorx::SkeletonData& skeleton, const std::string& prefix,
                                  std::size_t server, const std::string& reserved)
{
    const std::string before = server == 0 ? prefix : prefix + "s" + std::to_string(server) + "_";
    std::vector<std::string> ids;
    ids.reserve(skeleton.joints.size());
    // A joint with the world frame's id would be published as its own parent.
    std::unordered_set<std::string> taken;
    if (!reserved.empty()) taken.insert(reserved);
    for (const vorx::JointData& joint : skeleton.joints) {
        const std::string token = rosToken(joint.name);
        // taken knows only this server's ids, so the prefixes must keep servers apart: "s1_hip" on
        // server 0 becomes "js1_hip", leaving "s1_hip" to the joint "hip" of server 1.
        const std::string base =
            before + (server == 0 && likeServerPrefix(token) ? "j" : "") + token;
        ids.push_back(distinct(taken, base));
    }
    return ids;
}

double guessScale(const vorx::SkeletonData& skeleton, const std::vector<int>& parents)
{
    // No channel values means the rest pose. The result is x, y, z per joint, so the heights are
    // at 1, 4, 7 and so on.
    const std::vector<float> rest = vorxtools::worldPositions(skeleton, parents, {});
    if (rest.empty()) return 1.0;
    double low = rest[1], high = rest[1];
    for (std::size_t i = 1; i < rest.size(); i += 3) {
        low = std::fmin(low, double(rest[i]));
        high = std::fmax(high, double(rest[i]));
    }
    const double height = high - low;
    if (!std::isfinite(height) || height <= 1e-9) return 1.0;
    const double performer = 1.7;
    const double units[] = {1.0, 0.1, 0.01, 0.001, 0.0254};
    // Closeness is measured by ratio, not difference, so twice too tall counts as much as half too
    // tall. A height of 170 picks 0.01 (1.7 m), one of 67 picks 0.0254 (1.70 m).
    double best = units[0];
    for (double unit : units)
        if (std::fabs(std::log(height * unit / performer)) <
            std::fabs(std::log(height * best / performer)))
            best = unit;
    if (height * best >= 1.0 && height * best <= 2.5) return best;
    // A height of 5 fits no unit: the nearest, 1.0, leaves 5 m, so the factor is 1.7 / 5 = 0.34.
    // Printing and parsing back does the rounding to two digits.
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", performer / height);
    return std::strtod(text, nullptr);
}

JointStateLayout jointStateLayout(const vorx::SkeletonData& skeleton,
                                  const std::vector<std::string>& frame_ids, double scale)
{
    const std::size_t n = skeleton.channel_count > 0 ? std::size_t(skeleton.channel_count) : 0;
    JointStateLayout layout;
    layout.names.resize(n);
    layout.factors.assign(n, 1.0);
    // A joint with two channels of one kind and axis (Z, X, Z) names them apart.
    std::unordered_set<std::string> taken;
    for (std::size_t j = 0; j < skeleton.joints.size() && j < frame_ids.size(); ++j) {
        for (const vorx::Transform& t : skeleton.joints[j].transforms) {
            const int c = t.channel_number;
            const int axis = int(vorx::Axis::Value(t.axis));
            // An empty name marks a channel as unclaimed, so the first valid transform wins.
            // Channels outside the layout are skipped, as they would index past its vectors.
            if (c < 0 || std::size_t(c) >= n || axis < 0 || axis > 2 ||
                !layout.names[std::size_t(c)].empty())
                continue;
            const bool rotation =
                vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
            layout.names[std::size_t(c)] = distinct(
                taken, frame_ids[j] + "_" +
                           vorxtools::bvhChannelName(vorxtools::bvhChannel(rotation, axis)));
            layout.factors[std::size_t(c)] = rotation ? 3.14159265358979323846 / 180.0 : scale;
        }
    }
    // This runs after all the transforms, so a fallback name gives way to a joint's name and not
    // the reverse. These channels keep the factor 1.0.
    for (std::size_t c = 0; c < n; ++c)
        if (layout.names[c].empty())
            layout.names[c] = distinct(taken, "channel" + std::to_string(c));
    return layout;
}

std::vector<RosVector> bonePoints(const std::vector<vorxtools::LocalTransform>& local,
                                  const std::vector<int>& parents, double scale)
{
    // World positions are still in stream units; at() applies the scale and the axis change once,
    // at the end.
    const std::vector<float> world = vorxtools::worldPositions(local, parents);
    const auto at = [&](std::size_t j) {
        return toRos(std::array<double, 3>{{world[3 * j], world[3 * j + 1], world[3 * j + 2]}},
                     scale);
    };
    std::vector<RosVector> points;
    for (std::size_t j = 0; j < parents.size() && 3 * j + 2 < world.size(); ++j) {
        // Roots have no bone. Parents {-1, 0, 1} give the points of joints 0, 1, 1, 2: two pairs.
        if (parents[j] < 0) continue;
        points.push_back(at(std::size_t(parents[j])));
        points.push_back(at(j));
    }
    return points;
}

}  // namespace vorxros2
