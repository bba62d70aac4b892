#include "eigenjob.h"

#include <Eigen/Geometry>

namespace vorxbench {

namespace {

const float kDegToRad = float(M_PI / 180.0);
const float kRadToDeg = float(180.0 / M_PI);

Eigen::Quaternionf quaternionOf(const float* degrees, const std::vector<int>& order)
{
    Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
    for (int axis : order) {
        q = q * Eigen::Quaternionf(
                    Eigen::AngleAxisf(degrees[axis] * kDegToRad, Eigen::Vector3f::Unit(axis)));
    }
    return q;
}

}  // namespace

void EigenJob::interpolate(const std::vector<float>& older, const std::vector<float>& newer,
                           float fraction, std::vector<float>& out) const
{
    out.resize(older.size());
    for (std::size_t j = 0; j < orders.size(); ++j) {
        const std::vector<int>& order = orders[j];
        const std::size_t base = 6 * j;
        const Eigen::Quaternionf a = quaternionOf(&older[base + 3], order);
        const Eigen::Quaternionf b = quaternionOf(&newer[base + 3], order);
        const Eigen::Vector3f e =
            a.slerp(fraction, b).toRotationMatrix().eulerAngles(order[0], order[1], order[2]);
        for (int k = 0; k < 3; ++k) {
            out[base + k] = (newer[base + k] - older[base + k]) * fraction + older[base + k];
            out[base + 3 + order[k]] = e[k] * kRadToDeg;
        }
    }
}

EigenJob eigenJobFor(int n_joints)
{
    // sessionStart's orders "xyz", "zxy", "yzx", "xzy", "zyx", "yxz".
    static const int orders[6][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0},
                                     {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    EigenJob job;
    for (int j = 0; j < n_joints; ++j) job.orders.push_back({orders[j % 6], orders[j % 6] + 3});
    return job;
}

}  // namespace vorxbench
