// The sampler's interpolation against a straightforward reference kept here:
// the per-joint readings and writings of GetJointValues and SetJointValues
// and the rotation conversions, applied joint by joint, transform by
// transform, on the two frames at hand. The sampler works out what each frame
// fixes when it arrives, for all joints at once in lanes: results must agree
// bit for bit, whatever the skeleton, the frames and their order, in either
// lane width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Nk/angles.h"
#include "Nk/floatmat.h"
#include "Nk/math.h"
#include "vorxadaptivesampler.h"
#include "support/floatbits.h"

namespace {

using Values = std::vector<float>;
using Transform = VORXClass::Transform;

bool inFrame(int channel, const Values& values)
{
    return channel >= 0 && static_cast<std::size_t>(channel) < values.size();
}

bool isRotationSequence(const VORXClass::JointData& joint)
{
    int seen = 0;
    for (VORXClass::Axis axis : joint.rotation_order) {
        const int id = static_cast<int>(axis);
        if (id < 1 || id > 3 || (seen & (1 << id))) return false;
        seen |= 1 << id;
    }
    return true;
}

using vorxtest::bitsOf;
using vorxtest::fromBits;

// (t2 - t1) * f + t1, where a NaN in either frame comes out quieted, the
// newer frame's if both are NaN. Arithmetic on two NaNs returns one of them
// as the compiler happens to order the operands, so the rule is spelt out.
float lerp(float t1, float t2, float f)
{
    if (std::isnan(t2)) return fromBits(bitsOf(t2) | 0x00400000u);
    if (std::isnan(t1)) return fromBits(bitsOf(t1) | 0x00400000u);
    return (t2 - t1) * f + t1;
}

// The interpolation as the sampler's arithmetic defines it, with the choices
// for data outside the conversions' domain: such a joint's channels are
// copied from the nearer frame.
Values reference(const VORXClass::AnimationData& skeleton, const Values& older, const Values& newer,
                 double fraction)
{
    Values result(older.size(), 0.0f);
    const float f = static_cast<float>(fraction);
    const Values& nearer = fraction >= 0.5 ? newer : older;
    for (const VORXClass::JointData& joint : skeleton.joints) {
        float t1[3], r1[3], t2[3], r2[3];
        GetJointValues(t1, r1, joint, older);
        GetJointValues(t2, r2, joint, newer);
        bool finite = true;
        for (int k = 0; k < 3; ++k) finite = finite && std::isfinite(r1[k]) && std::isfinite(r2[k]);
        if (!isRotationSequence(joint) || !finite) {
            for (const Transform& t : joint.transforms) {
                if (inFrame(t.channel_number, result)) {
                    result[t.channel_number] = nearer[t.channel_number];
                }
            }
            continue;
        }
        const std::array<int, 3> seq = GetRotationSequence(joint);
        const Nk3X3FloatMat a = NkComposeRotationMatrix(r1, seq.data());
        const Nk3X3FloatMat b = NkComposeRotationMatrix(r2, seq.data());
        Nk3X3FloatMat m;
        NkInterpolateRotationMatrix(&m, a, b, f);
        float r[3], t[3];
        NkGetDecomposedRotationMatrix(r, seq.data(), m);
        for (int k = 0; k < 3; ++k) t[k] = lerp(t1[k], t2[k], f);
        SetJointValues(t, r, joint, result);
    }
    return result;
}

bool sameBits(const Values& a, const Values& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Skeletons with everything a server may send: any rotation order (repeated
// axes too), up to six transforms in any order, repeated and shared channel
// numbers, channels beyond the frame and negative ones, unnamed channels.
// Complete ones have all six transforms a joint, in any order, on channels
// within n_channels (shared ones too), as most servers send them.
VORXClass::AnimationData randomSkeleton(std::mt19937& rng, int n_channels, bool complete = false)
{
    std::uniform_int_distribution<int> n_joints(1, 12), n_transforms(0, 6), axis(1, 3), kind(1, 2),
        channel(-2, n_channels + 2), coin(0, 9);
    VORXClass::AnimationData skeleton;
    skeleton.n_channels = n_channels;
    for (int j = n_joints(rng); j > 0; --j) {
        VORXClass::JointData joint;
        joint.name = "j" + std::to_string(j);
        for (VORXClass::Axis& a : joint.rotation_order) a = VORXClass::Axis(axis(rng));
        if (coin(rng) < 7) {  // mostly a proper order
            joint.rotation_order = {VORXClass::XAxis, VORXClass::YAxis, VORXClass::ZAxis};
            std::shuffle(joint.rotation_order.begin(), joint.rotation_order.end(), rng);
        }
        for (int t = n_transforms(rng); t > 0 && !complete; --t) {
            joint.transforms.emplace_back(Transform::Type(kind(rng)), VORXClass::Axis(axis(rng)),
                                          static_cast<std::int16_t>(channel(rng)));
        }
        for (int t = 0; t < 6 && complete; ++t) {
            const int in_frame = std::uniform_int_distribution<int>(0, n_channels - 1)(rng);
            joint.transforms.emplace_back(Transform::Type(1 + t / 3), VORXClass::Axis(1 + t % 3),
                                          static_cast<std::int16_t>(in_frame));
        }
        std::shuffle(joint.transforms.begin(), joint.transforms.end(), rng);
        skeleton.joints.push_back(joint);
    }
    return skeleton;
}

// A NaN of either sign with any payload, quiet or signalling.
float randomNaN(std::mt19937& rng)
{
    const std::uint32_t bits = 0x7f800000u | (static_cast<std::uint32_t>(rng()) & 0x807fffffu);
    return fromBits((bits & 0x007fffffu) == 0 ? bits | 1u : bits);
}

// Mostly ordinary angles; now and then NaN (any sign and payload), infinities,
// a huge value, zero, and exactly or nearly +-90 degrees, where the
// decomposition switches formulas.
Values randomFrame(std::mt19937& rng, int n_channels)
{
    std::uniform_real_distribution<float> degrees(-400.0f, 400.0f), hair(-1e-3f, 1e-3f);
    std::uniform_int_distribution<int> coin(0, 199);
    const float inf = std::numeric_limits<float>::infinity();
    Values v(static_cast<std::size_t>(n_channels));
    for (float& x : v) {
        const int c = coin(rng);
        x = c == 0   ? randomNaN(rng)
            : c == 1 ? 0.0f
            : c == 2 ? 90.0f
            : c == 3 ? 1e30f
            : c == 4 ? -90.0f
            : c == 5 ? (coin(rng) < 100 ? inf : -inf)
            : c < 12 ? (coin(rng) < 100 ? 90.0f : -90.0f) + hair(rng)
                     : degrees(rng);
    }
    return v;
}

TEST(SamplerReference, InterpolationAgreesBitForBit)
{
    std::mt19937 rng(20261218);
    std::uniform_real_distribution<double> back(0.0, 2.0);  // frames back from 12
    int n_interpolated = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n_channels = std::uniform_int_distribution<int>(1, 40)(rng);
        const VORXClass::AnimationData skeleton = randomSkeleton(rng, n_channels);
        VORXAdaptiveSampler sampler(&skeleton);
        const Values older = randomFrame(rng, n_channels);
        const Values newer = randomFrame(rng, n_channels);
        // Frames 10 and 12 at one time: rate 60, and a first sample at 12.
        sampler.addFrame(older, 10, 0.0);
        sampler.addFrame(newer, 12, 0.0);
        Values sampled;
        ASSERT_TRUE(sampler.sampleAtTimeDelta(0.0, sampled));
        ASSERT_TRUE(sameBits(sampled, newer));
        for (int step = 0; step < 4; ++step) {
            // Back and forth between 10 and 12, never past either.
            const double delta = -back(rng) / 60.0;
            ASSERT_TRUE(sampler.sampleAtTimeDelta(delta, sampled));
            const double target = delta * 60.0 + 12.0;
            const double fraction = (target - 10.0) / (12.0 - 10.0);
            EXPECT_TRUE(sameBits(sampled, reference(skeleton, older, newer, fraction)))
                << "trial " << trial << ", fraction " << fraction;
            ++n_interpolated;
            ASSERT_TRUE(sampler.sampleAtTimeDelta(1e6, sampled));  // past 12: back at 12
        }
    }
    EXPECT_EQ(n_interpolated, 1600);
}

struct Sent
{
    int frame;
    double time;
    Values values;
};

// Translations that are NaN in one frame or both (signs and payloads differ,
// quiet and signalling), infinities whose difference is NaN, zeros of both
// signs, subnormals and overflow, at three fractions, in both lane widths.
TEST(SamplerReference, TranslationsOfHardValuesAgreeBitForBit)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float pairs[][2] = {
        {fromBits(0x7fc00001u), fromBits(0xffc00002u)},  // quiet, of both signs
        {fromBits(0xffc12345u), fromBits(0x7fc54321u)},
        {fromBits(0x7fa00000u), fromBits(0x7fc12345u)},  // signalling and quiet
        {fromBits(0x7fc12345u), fromBits(0xffa00001u)},
        {fromBits(0xff812345u), fromBits(0x7f800001u)},  // both signalling
        {fromBits(0x7fc00000u), 1.5f},
        {-2.0f, fromBits(0xff800001u)},
        {inf, inf},
        {inf, -inf},
        {-inf, 3.0f},
        {-0.0f, 0.0f},
        {0.0f, -0.0f},
        {-0.0f, -0.0f},
        {tiny, -tiny},
        {fromBits(0x007fffffu), fromBits(0x00800000u)},
        {big, -big},
    };
    constexpr int n_pairs = sizeof pairs / sizeof pairs[0];
    // One joint per three pairs, its rotations ordinary.
    constexpr int n_joints = (n_pairs + 2) / 3;
    VORXClass::AnimationData skeleton;
    skeleton.n_channels = 6 * n_joints;
    Values older(6 * n_joints), newer(6 * n_joints);
    for (int j = 0; j < n_joints; ++j) {
        VORXClass::JointData joint;
        joint.name = "j" + std::to_string(j);
        joint.rotation_order = {VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis};
        for (int t = 0; t < 6; ++t) {
            const int channel = 6 * j + t;
            joint.transforms.emplace_back(Transform::Type(1 + t / 3), VORXClass::Axis(1 + t % 3),
                                          static_cast<std::int16_t>(channel));
            const int pair = 3 * j + t;
            const bool rotation = t >= 3;
            older[channel] = rotation ? 10.0f * t : pair < n_pairs ? pairs[pair][0] : 1.0f;
            newer[channel] = rotation ? -7.0f * t : pair < n_pairs ? pairs[pair][1] : 2.0f;
        }
        skeleton.joints.push_back(joint);
    }
    for (bool wide : {true, false}) {
        const bool was = NkAllowWideLanes(wide);
        VORXAdaptiveSampler sampler(&skeleton);
        sampler.addFrame(older, 10, 0.0);
        sampler.addFrame(newer, 12, 0.0);
        Values sampled;
        ASSERT_TRUE(sampler.sampleAtTimeDelta(0.0, sampled));  // at 12
        for (double back : {0.5, 1.0, 1.5}) {
            const double delta = -back / 60.0;
            ASSERT_TRUE(sampler.sampleAtTimeDelta(delta, sampled));
            const double fraction = (delta * 60.0 + 12.0 - 10.0) / (12.0 - 10.0);
            const Values expected = reference(skeleton, older, newer, fraction);
            for (int c = 0; c < skeleton.n_channels; ++c) {
                EXPECT_EQ(bitsOf(sampled[c]), bitsOf(expected[c]))
                    << "channel " << c << ", fraction " << fraction
                    << (wide ? ", wide lanes" : ", narrow lanes");
            }
            ASSERT_TRUE(sampler.sampleAtTimeDelta(1e6, sampled));  // back at 12
        }
        NkAllowWideLanes(was);
    }
}

// Streams of frames, with clears and now and then a frame of another length:
// after each frame the sampler is sent to the newest frame (a copy), then
// into the gap between two stored neighbours, whichever it picks; the result
// is the reference's for those two frames. The play position and rate are
// worked out here as the sampler does, from the same frame numbers and times.
TEST(SamplerReference, StreamsAgreeBitForBitInBothLaneWidths)
{
    for (bool wide : {true, false}) {
        const bool was = NkAllowWideLanes(wide);
        std::mt19937 rng(4161);
        std::uniform_int_distribution<int> coin(0, 99);
        std::uniform_real_distribution<double> inside(0.05, 0.95);
        int n_interpolated = 0;
        for (int trial = 0; trial < 60; ++trial) {
            const int n_channels = std::uniform_int_distribution<int>(1, 60)(rng);
            const VORXClass::AnimationData skeleton =
                randomSkeleton(rng, n_channels, trial % 2 == 0);
            VORXAdaptiveSampler sampler(&skeleton);
            std::vector<Sent> stored;  // newest last, at most five
            int frame = 100;
            for (int step = 0; step < 40; ++step) {
                if (coin(rng) < 4) {
                    sampler.clear();
                    stored.clear();
                }
                frame += std::uniform_int_distribution<int>(1, 3)(rng);
                const int length = coin(rng) < 5 ? n_channels + 1 : n_channels;
                const Sent sent{frame, step / 60.0, randomFrame(rng, length)};
                sampler.addFrame(sent.values, sent.frame, sent.time);
                stored.push_back(sent);
                if (stored.size() > 5) stored.erase(stored.begin());

                Values sampled;
                ASSERT_TRUE(sampler.sampleAtTimeDelta(1e6, sampled));
                ASSERT_TRUE(sameBits(sampled, sent.values));
                if (stored.size() < 2) continue;
                const std::size_t pair =
                    std::uniform_int_distribution<std::size_t>(0, stored.size() - 2)(rng);
                const Sent& a = stored[pair];
                const Sent& b = stored[pair + 1];
                const Sent& oldest = stored.front();
                const double rate =
                    (double(sent.frame) - double(oldest.frame)) / (sent.time - oldest.time);
                const double wanted = a.frame + inside(rng) * (b.frame - a.frame);
                const double delta = (wanted - sent.frame) / rate;
                const double target = delta * rate + sent.frame;
                ASSERT_TRUE(sampler.sampleAtTimeDelta(delta, sampled));
                ASSERT_GT(target, a.frame);
                ASSERT_LT(target, b.frame);
                if (a.values.size() != b.values.size()) {
                    EXPECT_TRUE(sameBits(sampled, a.values) || sameBits(sampled, b.values));
                    continue;
                }
                const double fraction = (target - a.frame) / (static_cast<double>(b.frame) -
                                                              static_cast<double>(a.frame));
                EXPECT_TRUE(sameBits(sampled, reference(skeleton, a.values, b.values, fraction)))
                    << "trial " << trial << ", step " << step << ", fraction " << fraction
                    << (wide ? ", four lanes" : ", two lanes");
                ++n_interpolated;
            }
        }
        EXPECT_GT(n_interpolated, 1500);
        NkAllowWideLanes(was);
    }
}

// The storage of dropped frames is reused; a frame longer than the one whose
// storage it takes, and a clear in between, must not leave old values behind.
TEST(SamplerReference, ReusedStorageHoldsOnlyTheNewFrame)
{
    VORXClass::AnimationData skeleton;
    skeleton.n_channels = 0;
    VORXAdaptiveSampler sampler(&skeleton);
    for (int f = 0; f < 12; ++f) {
        if (f == 7) sampler.clear();
        const Values v(static_cast<std::size_t>(1 + f % 4), float(f));
        sampler.addFrame(v, f, 0.0);
        Values sampled;
        ASSERT_TRUE(sampler.sampleAtTimeDelta(1e6, sampled));  // past the newest: copied
        EXPECT_EQ(sampled, v) << "frame " << f;
    }
}

}  // namespace
