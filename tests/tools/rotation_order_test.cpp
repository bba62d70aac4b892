// The rotation order the simulator sends for a BVH joint: the receiving
// sampler must compose, and interpolate, the rotation the BVH file means.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "Nk/angles.h"
#include "bvh.h"
#include "vorxadaptivesampler.h"
#include "simskeleton.h"

using vorxtools::Bvh;
using vorxtools::BvhChannel;

namespace {

// Checks that the axis order derived from a BVH channel list makes the sampler produce the
// rotations the BVH file means. skeletonWith turns each list in kChannelLists into a one-joint
// clip, and bvhRotation works out the expected matrix separately, in double precision. One test
// compares the composed matrices, the next compares sampled values with a quaternion midpoint, and
// the last pins the axis orders themselves. The BVH side uses column vectors and the sampler row
// vectors, so one side is transposed before composed matrices are compared.
constexpr double kPi = 3.141592653589793;

using Mat = std::array<std::array<double, 3>, 3>;

// Applied to a column vector, the result performs b first and then a.
Mat product(const Mat& a, const Mat& b)
{
    // The braces zero the matrix, which the += below needs.
    Mat m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[r][c] += a[r][k] * b[k][c];
    return m;
}

Mat transposed(const Mat& a)
{
    Mat m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = a[c][r];
    return m;
}

// The rotation about axis (0..2) by degrees, for column vectors, as BVH
// files mean it.
Mat columnRotation(int axis, double degrees)
{
    // For example, axis 2 by 90 degrees has the first column (0, 1, 0), so it turns x into y.
    const double t = degrees * kPi / 180.0, c = std::cos(t), s = std::sin(t);
    switch (axis) {
        case 0:
            return Mat{{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
        case 1:
            return Mat{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
        default:
            return Mat{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
    }
}

// What a BVH file means by a joint's rotation channels: their column-vector
// rotations multiplied in the order the channels stand.
Mat bvhRotation(const std::vector<BvhChannel>& channels, const float* values)
{
    // A turn by zero degrees is the identity, which is also the result for a list without rotation
    // channels.
    Mat m = columnRotation(0, 0.0);
    // Position channels are skipped, but i still counts them, so values stays in step with
    // channels. In the six-channel list Zrotation reads values[3].
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (vorxtools::isBvhRotation(channels[i]))
            m = product(m, columnRotation(vorxtools::bvhChannelAxis(channels[i]), values[i]));
    }
    return m;
}

// The largest absolute difference between matching elements, so one tolerance bounds all nine.
double maxDifference(const Mat& a, const Mat& b)
{
    double d = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(a[r][c] - b[r][c]));
    return d;
}

// A clip of one joint with these channels.
VORXClass::AnimationData skeletonWith(const std::vector<BvhChannel>& channels)
{
    Bvh bvh;
    bvh.joints.resize(1);
    bvh.joints[0].name = "joint";
    bvh.joints[0].channels = channels;
    VORXClass::AnimationData skeleton;
    std::string error;
    // An ASSERT can't be used in a function that returns a value, so a failed conversion is
    // recorded and the skeleton is returned regardless.
    EXPECT_TRUE(vorxtools::skeletonFromBvh(bvh, &skeleton, &error)) << error;
    return skeleton;
}

using C = BvhChannel;
// All six orders of three axes, one list with positions ahead of the rotations, and two lists that
// lack one or two axes.
const std::vector<std::vector<BvhChannel>> kChannelLists = {
    {C::Xrotation, C::Yrotation, C::Zrotation},
    {C::Xrotation, C::Zrotation, C::Yrotation},
    {C::Yrotation, C::Xrotation, C::Zrotation},
    {C::Yrotation, C::Zrotation, C::Xrotation},
    {C::Zrotation, C::Xrotation, C::Yrotation},
    {C::Zrotation, C::Yrotation, C::Xrotation},
    {C::Xposition, C::Yposition, C::Zposition, C::Zrotation, C::Yrotation, C::Xrotation},
    {C::Zrotation, C::Xrotation},
    {C::Yrotation},
};

// The rotation the sampler composes from a frame's values: row-vector form.
Mat samplerRotation(const VORXClass::JointData& joint, const std::vector<float>& values)
{
    float trans[3], rot[3];
    // Angles and axis sequence are both taken from the same joint, so a mistake in either shows up
    // in the matrix.
    GetJointValues(trans, rot, joint, values);
    const std::array<int, 3> seq = GetRotationSequence(joint);
    const Nk3X3FloatMat r = NkComposeRotationMatrix(rot, seq.data());
    Mat m;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) m[i][k] = r(i, k);
    return m;
}

TEST(RotationOrder, SamplerComposesTheBvhRotation)
{
    // The fixed seed repeats the same angles on each run, so a reported trial can be reproduced.
    std::mt19937 random(41);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    for (const auto& channels : kChannelLists) {
        const VORXClass::AnimationData skeleton = skeletonWith(channels);
        ASSERT_EQ(skeleton.joints.size(), 1u);
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> values;
            for (std::size_t i = 0; i < channels.size(); ++i) values.push_back(degrees(random));
            const Mat bvh = bvhRotation(channels, values.data());
            const Mat sdk = samplerRotation(skeleton.joints[0], values);
            // The row-vector matrix of a rotation is the transpose of its
            // column-vector matrix.
            ASSERT_LT(maxDifference(sdk, transposed(bvh)), 2e-6)
                << "channels " << vorxtools::bvhChannelName(channels[0]) << "... trial " << trial;
        }
    }
}

// Unit quaternion (w, x, y, z) of a column-vector rotation matrix.
std::array<double, 4> quaternion(const Mat& m)
{
    // Each branch divides by s, four times the component it computes first, and the tests pick a
    // component that is not close to zero. A half turn about x has the diagonal (1, -1, -1): t is
    // -1, the second branch gives s = 4, and q is (0, 1, 0, 0).
    std::array<double, 4> q;
    const double t = m[0][0] + m[1][1] + m[2][2];
    if (t > 0) {
        const double s = std::sqrt(t + 1.0) * 2;
        q = {0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
        q = {(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
        q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s};
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
        q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s};
    }
    return q;
}

// Expects a unit quaternion. Each term is a product of two components, so q and -q give the same
// matrix.
Mat matrix(const std::array<double, 4>& q)
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return Mat{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// The rotation halfway from a to b the shorter way, and the angle between
// them in degrees.
Mat halfway(const Mat& a, const Mat& b, double* angle)
{
    const std::array<double, 4> p = quaternion(a);
    std::array<double, 4> q = quaternion(b);
    // For unit quaternions this is the cosine of half the angle between the rotations: 0 means 180
    // degrees apart, 0.7071 means 90.
    double dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
    // q and -q are the same rotation, and a dot that is not negative selects the shorter way. The
    // squared length of p + q, 2 + 2 * dot, is then at least 2, so it cannot vanish.
    if (dot < 0) {
        for (double& v : q) v = -v;
        dot = -dot;
    }
    *angle = 2.0 * std::acos(std::min(1.0, dot)) * 180.0 / kPi;
    std::array<double, 4> h;
    double n = 0.0;
    for (int i = 0; i < 4; ++i) n += (h[i] = p[i] + q[i]) * h[i];
    for (double& v : h) v /= std::sqrt(n);
    return matrix(h);
}

TEST(RotationOrder, SampledValuesAreTheBvhRotationsInterpolated)
{
    std::mt19937 random(43);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    int n_compared = 0;
    for (const auto& channels : kChannelLists) {
        const VORXClass::AnimationData skeleton = skeletonWith(channels);
        // Counts channels, not rotations. It works because each list here with three or more
        // entries has all three rotations; a new list such as two positions and one rotation would
        // break it.
        const bool all_axes = channels.size() >= 3;
        for (int trial = 0; trial < 100; ++trial) {
            std::vector<float> a, b;
            for (std::size_t i = 0; i < channels.size(); ++i) {
                a.push_back(degrees(random));
                b.push_back(degrees(random));
            }
            double angle = 0.0;
            const Mat expected =
                halfway(bvhRotation(channels, a.data()), bvhRotation(channels, b.data()), &angle);
            // Near a half turn the shorter way is not well defined.
            if (angle > 170.0) continue;

            // A fresh sampler for each trial, so no frame of an earlier trial can take part.
            VORXAdaptiveSampler sampler(&skeleton);
            // The frames lie one second apart, so a delta of -0.5 from the newer one falls midway
            // between them.
            sampler.addFrame(a, 0, 0.0);
            sampler.addFrame(b, 1, 1.0);
            std::vector<float> sampled;
            ASSERT_TRUE(sampler.sampleAtTimeDelta(0.0, sampled));   // frame 1 as it is
            ASSERT_TRUE(sampler.sampleAtTimeDelta(-0.5, sampled));  // halfway back to frame 0
            ASSERT_EQ(sampled.size(), channels.size());
            for (std::size_t i = 0; i < channels.size(); ++i) {
                // Positions are blended value by value: 10 and 20 give 15. Rotation angles are not
                // checked this way, because their midpoint is not the midpoint of the rotations.
                if (!vorxtools::isBvhRotation(channels[i])) {
                    EXPECT_NEAR(sampled[i], (a[i] + b[i]) / 2, 1e-3);
                }
            }
            // With fewer than three rotation channels the halfway rotation
            // generally needs the missing axes too, which no channel keeps.
            if (!all_axes) continue;
            // Compared as matrices, since different angle triples can stand for the same rotation.
            EXPECT_LT(maxDifference(bvhRotation(channels, sampled.data()), expected), 2e-4)
                << "trial " << trial << ", " << angle << " degrees apart";
            ++n_compared;
        }
    }
    // Seven lists have all axes, so at most 700 trials count. This keeps the test from passing
    // because nearly all were skipped as too close to a half turn.
    EXPECT_GT(n_compared, 500);
}

TEST(RotationOrder, MissingAxesAreInnermost)
{
    using O = std::array<VORXClass::Axis, 3>;
    // The order is the reverse of the channel list, innermost axis first: Z, Y, X becomes X, Y, Z.
    EXPECT_EQ(vorxtools::rotationOrderForChannels({C::Zrotation, C::Yrotation, C::Xrotation}),
              (O{VORXClass::XAxis, VORXClass::YAxis, VORXClass::ZAxis}));
    // The position channel is ignored, and Y, which has no channel, goes in front of the reversed
    // X, Z.
    EXPECT_EQ(vorxtools::rotationOrderForChannels({C::Zrotation, C::Xposition, C::Xrotation}),
              (O{VORXClass::YAxis, VORXClass::XAxis, VORXClass::ZAxis}));
    // With no rotation channels, the missing axes stand in the order Z, Y, X.
    EXPECT_EQ(vorxtools::rotationOrderForChannels({}),
              (O{VORXClass::ZAxis, VORXClass::YAxis, VORXClass::XAxis}));
    // A repeated axis takes one place only, after the missing Z and X.
    EXPECT_EQ(vorxtools::rotationOrderForChannels({C::Yrotation, C::Yrotation}),
              (O{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}));
}

}  // namespace
