#include "humanoid.h"

#include <algorithm>
#include <cmath>

namespace vorxtools {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kFramesPerSecond = 60;
constexpr int kFrames = 2 * kFramesPerSecond;
// One step of each leg per second: two whole gait cycles per loop, so the
// last frame runs smoothly into the first.
constexpr double kCyclesPerLoop = 2.0;

using C = BvhChannel;
const std::vector<BvhChannel> kRootChannels = {C::Xposition, C::Yposition, C::Zposition,
                                               C::Zrotation, C::Xrotation, C::Yrotation};
const std::vector<BvhChannel> kJointChannels = {C::Zrotation, C::Xrotation, C::Yrotation};

struct Builder
{
    Bvh bvh;

    int add(const std::string& name, int parent, float x, float y, float z)
    {
        BvhJoint j;
        j.name = name;
        j.parent = parent;
        j.offset = {{x, y, z}};
        j.channels = parent < 0 ? kRootChannels : kJointChannels;
        bvh.joints.push_back(j);
        return int(bvh.joints.size()) - 1;
    }

    void endSite(int parent, float x, float y, float z)
    {
        BvhJoint j;
        j.parent = parent;
        j.end_site = true;
        j.offset = {{x, y, z}};
        bvh.joints.push_back(j);
    }

    // side is +1 for the left limb, -1 for the right one.
    void arm(const char* prefix, int chest, float side)
    {
        const std::string p = prefix;
        const int shoulder = add(p + "Shoulder", chest, side * 4.0f, 14.0f, 0.0f);
        const int arm = add(p + "Arm", shoulder, side * 13.0f, 0.0f, 0.0f);
        const int fore = add(p + "ForeArm", arm, side * 27.0f, 0.0f, 0.0f);
        const int hand = add(p + "Hand", fore, side * 24.0f, 0.0f, 0.0f);
        endSite(hand, side * 9.0f, 0.0f, 0.0f);
    }

    void leg(const char* prefix, int hips, float side)
    {
        const std::string p = prefix;
        const int up = add(p + "UpLeg", hips, side * 9.0f, 0.0f, 0.0f);
        const int leg = add(p + "Leg", up, 0.0f, -43.0f, 0.0f);
        const int foot = add(p + "Foot", leg, 0.0f, -41.0f, 0.0f);
        const int toe = add(p + "Toe", foot, 0.0f, -6.0f, 13.0f);
        endSite(toe, 0.0f, 0.0f, 6.0f);
    }
};

// Joint rotations of one frame, in degrees, as (z, x, y) per joint in the
// order the builder added the joints.
void pose(double phase, std::vector<float>* v)
{
    const double s = std::sin(phase);
    const double s2 = std::sin(2.0 * phase);
    // Four decimals are plenty, and keep the clip's text free of noise like
    // 1e-16 where a sine passes zero.
    auto value = [](double x) { return float(std::round(x * 1e4) / 1e4); };
    auto push = [v, value](double a, double b, double d) {
        v->push_back(value(a));
        v->push_back(value(b));
        v->push_back(value(d));
    };
    // Hips: sway, bob, then z, x, y rotations.
    v->push_back(value(1.5 * s));
    v->push_back(value(93.0 + 1.8 * std::cos(2.0 * phase)));
    v->push_back(0.0f);
    push(2.0 * s, 3.0, 7.0 * s);
    push(0.0, 2.0 + s2, -4.0 * s);  // Spine
    push(-1.0 * s, 1.0, -3.0 * s);  // Chest
    push(0.0, -2.0, 2.0 * s);       // Neck
    push(0.0, 3.0 * s2, 4.0 * s);   // Head
    const double arm_swing[2] = {22.0 * s, -22.0 * s};
    for (int k = 0; k < 2; ++k) {
        const double side = k == 0 ? 1.0 : -1.0;
        push(side * 4.0, 0.0, 0.0);                                // Shoulder
        push(-side * 72.0, arm_swing[k], 0.0);                     // Arm, down from the T-pose
        push(0.0, 0.0, side * (18.0 + 10.0 * (k == 0 ? s : -s)));  // ForeArm
        push(side * 5.0, 0.0, 0.0);                                // Hand
    }
    for (int k = 0; k < 2; ++k) {
        const double p = k == 0 ? phase : phase + kPi;
        const double swing = -28.0 * std::sin(p);
        const double knee = 32.0 * std::pow(0.5 + 0.5 * std::sin(p + 1.2), 2.0);
        push(0.0, swing, 0.0);                                    // UpLeg
        push(0.0, knee, 0.0);                                     // Leg
        push(0.0, -12.0 * std::sin(p + 0.5), 0.0);                // Foot
        push(0.0, std::max(0.0, 20.0 * std::sin(p - 0.8)), 0.0);  // Toe
    }
}

}  // namespace

Bvh builtinHumanoid()
{
    Builder b;
    const int hips = b.add("Hips", -1, 0.0f, 0.0f, 0.0f);
    const int spine = b.add("Spine", hips, 0.0f, 9.0f, 0.0f);
    const int chest = b.add("Chest", spine, 0.0f, 16.0f, 0.0f);
    const int neck = b.add("Neck", chest, 0.0f, 22.0f, 0.0f);
    const int head = b.add("Head", neck, 0.0f, 8.0f, 1.0f);
    b.endSite(head, 0.0f, 16.0f, 0.0f);
    b.arm("Left", chest, 1.0f);
    b.arm("Right", chest, -1.0f);
    b.leg("Left", hips, 1.0f);
    b.leg("Right", hips, -1.0f);

    Bvh& bvh = b.bvh;
    bvh.frame_time = 1.0 / kFramesPerSecond;
    bvh.n_frames = kFrames;
    bvh.values.reserve(std::size_t(kFrames) * std::size_t(bvh.channelCount()));
    for (int i = 0; i < kFrames; ++i) pose(2.0 * kPi * kCyclesPerLoop * i / kFrames, &bvh.values);
    return bvh;
}

}  // namespace vorxtools
