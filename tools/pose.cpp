/*
 * Turns a skeleton and a row of channel values into joint positions. jointParents resolves parent
 * names to indices and cuts cycles, localTransforms builds each joint's frame from its base values
 * and channels, and worldPositions chains those frames along the parent indices. Apart from the
 * constant identity matrix they share no state, so the parents can be resolved once per skeleton
 * and reused for each row of values.
 */
#include "pose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace vorxtools {

namespace {

typedef RotationMatrix Matrix;

const Matrix kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Row-major product a * b: applied to a column vector, b acts first and a second. The result is
// built apart from both arguments, so m = multiply(m, x) is fine.
Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix p{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    return p;
}

// Right-handed rotation about x (0), y (1) or z (anything else). About z, 90 degrees takes (1, 0,
// 0) to (0, 1, 0).
Matrix elementary(int axis, double degrees)
{
    const double t = degrees * (3.14159265358979323846 / 180.0);
    const double s = std::sin(t), c = std::cos(t);
    switch (axis) {
        case 0:
            return Matrix{{1, 0, 0, 0, c, -s, 0, s, c}};
        case 1:
            return Matrix{{c, 0, s, 0, 1, 0, -s, 0, c}};
        default:
            return Matrix{{c, -s, 0, s, c, 0, 0, 0, 1}};
    }
}

// R(order[2]) R(order[1]) R(order[0]): the rotation about order[0] acts on a
// vector first. An order that does not name each axis once composes as x, y, z.
Matrix compose(const std::array<vorx::Axis, 3>& order, const double angles[3])
{
    // One bit per axis named: x, y and z in any order give 1 | 2 | 4 = 7, while x, x, z gives 5
    // and falls back to x, y, z.
    int seen = 0;
    for (vorx::Axis a : order) {
        const int axis = int(vorx::Axis::Value(a));
        if (axis >= 0 && axis <= 2) seen |= 1 << axis;
    }
    Matrix m = kIdentity;
    // Going from the last place to the first puts order[0] next to the vector: for x, y, z the
    // product grows as Rz, Rz Ry, Rz Ry Rx.
    for (int p = 2; p >= 0; --p) {
        const int axis = seen == 7 ? int(vorx::Axis::Value(order[std::size_t(p)])) : p;
        // angles is indexed by axis, not by place in the order. A zero angle would only multiply
        // by the identity.
        if (angles[axis] != 0.0) m = multiply(m, elementary(axis, angles[axis]));
    }
    return m;
}

}  // namespace

// Following the returned parents from any joint ends at a root, because every cycle loses its
// joint of least index.
std::vector<int> jointParents(const vorx::SkeletonData& skeleton)
{
    const std::size_t n = skeleton.joints.size();
    std::unordered_map<std::string, int> index;
    // emplace leaves an existing entry alone, so a repeated name stands for its first joint.
    for (std::size_t i = 0; i < n; ++i) index.emplace(skeleton.joints[i].name, int(i));
    std::vector<int> parents(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        // A joint that resolves to itself stays at -1, so the cycles left to cut have at least two
        // joints.
        const auto found = index.find(skeleton.joints[i].parent_name);
        if (!skeleton.joints[i].parent_name.empty() && found != index.end() &&
            found->second != int(i))
            parents[i] = found->second;
    }
    // Each cycle of parents is cut at its first joint in skeleton order, and
    // so is a joint leading into a cycle ahead of that joint and of every
    // joint between it and the cycle: what cutting, joint by joint, each
    // chain that never ends would leave. Marks keep it linear in the joints.
    const int kNone = -1;
    // Per joint: 0 not seen, else 1 + the joint its walk started from.
    std::vector<std::size_t> walk(n, 0), at(n, 0);
    // Per joint: what bounds the cut of a joint below it (the least index on
    // the way up to and along its cycle), kNone on a chain to a root, -2 not
    // yet known.
    std::vector<int> below(n, -2);
    std::vector<char> on_cycle(n, 0);
    std::vector<std::size_t> path;
    // First pass, finding the cycles: meeting a joint stamped by this same walk closes a new one;
    // another stamp means an earlier walk has covered everything above.
    for (std::size_t start = 0; start < n; ++start) {
        if (walk[start] != 0) continue;
        path.clear();
        int j = int(start);
        while (j >= 0 && walk[std::size_t(j)] == 0) {
            walk[std::size_t(j)] = start + 1;
            at[std::size_t(j)] = path.size();
            path.push_back(std::size_t(j));
            j = parents[std::size_t(j)];
        }
        if (j < 0 || walk[std::size_t(j)] != start + 1) continue;
        // at tells where in path the cycle begins: for path 4, 2, 3 with 2 as the parent of 3, the
        // cycle is 2, 3 and least is 2.
        int least = j;
        for (std::size_t k = at[std::size_t(j)]; k < path.size(); ++k)
            least = std::min(least, int(path[k]));
        for (std::size_t k = at[std::size_t(j)]; k < path.size(); ++k) {
            on_cycle[path[k]] = 1;
            below[path[k]] = least;
        }
    }
    // Second pass: climbs to a root or to a joint whose bound is known, then fills in the whole
    // path, so no joint is climbed twice.
    for (std::size_t start = 0; start < n; ++start) {
        path.clear();
        int j = int(start);
        while (j >= 0 && below[std::size_t(j)] == -2) {
            path.push_back(std::size_t(j));
            j = parents[std::size_t(j)];
        }
        int bound = j < 0 ? kNone : below[std::size_t(j)];
        // Runs from the top of the climb back down, as each bound includes the joints above. For
        // path 5, 1 under a cycle whose least is 3, joint 1 gets 1 and then joint 5 gets 1.
        for (std::size_t k = path.size(); k-- > 0;) {
            if (bound != kNone) bound = std::min(bound, int(path[k]));
            below[path[k]] = bound;
        }
    }
    // With parents {1, 2, 1}, joints 1 and 2 form a cycle with least 1. Joint 1 is cut there,
    // joint 0 is cut because 0 < 1, and the result is {-1, -1, 1}.
    std::vector<char> cut(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const int p = parents[i];
        if (on_cycle[i])
            cut[i] = below[i] == int(i);
        else if (p >= 0 && below[std::size_t(p)] != kNone)
            cut[i] = int(i) < below[std::size_t(p)];
    }
    for (std::size_t i = 0; i < n; ++i)
        if (cut[i]) parents[i] = -1;
    return parents;
}

std::vector<LocalTransform> localTransforms(const vorx::SkeletonData& skeleton,
                                            const vorx::ChannelValues& values)
{
    std::vector<LocalTransform> out(skeleton.joints.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        const vorx::JointData& joint = skeleton.joints[j];
        double t[3] = {joint.base_translation.x, joint.base_translation.y,
                       joint.base_translation.z};
        double r[3] = {0, 0, 0};
        double translated[3] = {0, 0, 0};
        for (const vorx::Transform& x : joint.transforms) {
            // Any other axis would index outside r and translated, so the transform is passed
            // over.
            const int axis = int(vorx::Axis::Value(x.axis));
            if (axis < 0 || axis > 2) continue;
            const int c = x.channel_number;
            const double v =
                c >= 0 && std::size_t(c) < values.size() ? values[std::size_t(c)] : 0.0;
            if (vorx::TransformType::Value(x.type) == vorx::TransformType::Rotation)
                r[axis] = v;
            else
                translated[axis] = v;
        }
        for (int k = 0; k < 3; ++k) out[j].translation[std::size_t(k)] = t[k] + translated[k];
        const double base[3] = {joint.base_rotation.x, joint.base_rotation.y,
                                joint.base_rotation.z};
        out[j].rotation =
            multiply(compose(joint.rotation_order, base), compose(joint.rotation_order, r));
    }
    return out;
}

std::vector<float> worldPositions(const vorx::SkeletonData& skeleton,
                                  const std::vector<int>& parents,
                                  const vorx::ChannelValues& values)
{
    return worldPositions(localTransforms(skeleton, values), parents);
}

// Depth first with an explicit stack: a joint waits there until its parent is placed, and a long
// chain of joints does not deepen the call stack.
std::vector<float> worldPositions(const std::vector<LocalTransform>& local,
                                  const std::vector<int>& parents)
{
    const std::size_t n = local.size();
    std::vector<Matrix> rotation(n);
    std::vector<std::array<double, 3>> position(n);
    // 0 not done, 1 on the stack, 2 done; parents may come after children.
    std::vector<unsigned char> state(n, 0);
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] == 2) continue;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::size_t j = stack.back();
            // parents may be shorter than local; joints past its end count as roots.
            int p = j < parents.size() ? parents[j] : -1;
            // Without the test for a waiting parent, a cycle would push joints forever. With
            // parents {1, 0}, joint 1 becomes the root and joint 0 hangs from it.
            if (p >= int(n) || (p >= 0 && state[std::size_t(p)] == 1)) p = -1;  // cycle
            if (p >= 0 && state[std::size_t(p)] != 2) {
                state[j] = 1;
                stack.push_back(std::size_t(p));
                continue;
            }
            stack.pop_back();
            // A joint that is its own parent is on the stack twice; the second copy must not place
            // it again relative to itself.
            if (state[j] == 2) continue;
            const LocalTransform& l = local[j];
            const double t[3] = {l.translation[0], l.translation[1], l.translation[2]};
            const Matrix& local_rotation = l.rotation;
            if (p >= 0) {
                // The parent's world rotation turns the offset: a parent at (0, 10, 0) turned 90
                // degrees about z puts a child with translation (5, 0, 0) at (0, 15, 0).
                const Matrix& pr = rotation[std::size_t(p)];
                const std::array<double, 3>& pp = position[std::size_t(p)];
                for (int k = 0; k < 3; ++k)
                    position[j][std::size_t(k)] = pp[std::size_t(k)] + pr[k * 3] * t[0] +
                                                  pr[k * 3 + 1] * t[1] + pr[k * 3 + 2] * t[2];
                rotation[j] = multiply(pr, local_rotation);
            } else {
                position[j] = {{t[0], t[1], t[2]}};
                rotation[j] = local_rotation;
            }
            state[j] = 2;
        }
    }
    // Narrowed to float only here, so that float rounding does not build up along a chain.
    std::vector<float> out(n * 3);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < 3; ++k) out[j * 3 + k] = float(position[j][k]);
    return out;
}

}  // namespace vorxtools
