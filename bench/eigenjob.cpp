/*
 * Interpolates joint poses between two frames with Eigen quaternions. frameArrived overwrites the
 * older of two slots and converts its angles once; sample slerps between the slots and converts
 * back to degrees. Both read _orders, which the constructor fills, and sample needs two earlier
 * calls of frameArrived.
 */
#include "eigenjob.h"

#include <Eigen/Geometry>

namespace vorxbench {

namespace {

const float kDegToRad = float(M_PI / 180.0);
const float kRadToDeg = float(180.0 / M_PI);

}  // namespace

EigenJob::EigenJob(int n_joints)
{
    // sessionStart's orders "xyz", "zxy", "yzx", "xzy", "zyx", "yxz".
    static const int orders[6][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0},
                                     {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    for (int j = 0; j < n_joints; ++j)
        _orders.insert(_orders.end(), orders[j % 6], orders[j % 6] + 3);
    for (Frame& f : _frames) f.rotations.resize(4 * std::size_t(n_joints));
}

void EigenJob::frameArrived(const std::vector<float>& values)
{
    // Flips between 0 and 1, so the older slot is overwritten and the former newest becomes the
    // older.
    _newest ^= 1;
    Frame& f = _frames[_newest];
    f.values = values;
    for (std::size_t j = 0; 3 * j < _orders.size(); ++j) {
        const float* degrees = &values[6 * j + 3];
        Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
        for (int p = 0; p < 3; ++p) {
            const int axis = _orders[3 * j + p];
            // Multiplying on the right in the listed order, "zxy" giving z * x * y, matches the
            // product that eulerAngles takes apart in sample.
            q = q * Eigen::Quaternionf(
                        Eigen::AngleAxisf(degrees[axis] * kDegToRad, Eigen::Vector3f::Unit(axis)));
        }
        Eigen::Map<Eigen::Quaternionf>(&f.rotations[4 * j]) = q;
    }
}

void EigenJob::sample(float fraction, std::vector<float>& out) const
{
    const Frame& older = _frames[_newest ^ 1];
    const Frame& newer = _frames[_newest];
    out.resize(older.values.size());
    for (std::size_t j = 0; 3 * j < _orders.size(); ++j) {
        const int* order = &_orders[3 * j];
        const Eigen::Map<const Eigen::Quaternionf> a(&older.rotations[4 * j]);
        const Eigen::Map<const Eigen::Quaternionf> b(&newer.rotations[4 * j]);
        const Eigen::Vector3f e =
            a.slerp(fraction, b).toRotationMatrix().eulerAngles(order[0], order[1], order[2]);
        const std::size_t base = 6 * j;
        for (int k = 0; k < 3; ++k) {
            out[base + k] = (newer.values[base + k] - older.values[base + k]) * fraction +
                            older.values[base + k];
            // Angles come out by position in the order but are stored by axis: for joint 1, "zxy",
            // e[0] goes to channel 6 + 3 + 2 = 11.
            out[base + 3 + order[k]] = e[k] * kRadToDeg;
        }
    }
}

}  // namespace vorxbench
