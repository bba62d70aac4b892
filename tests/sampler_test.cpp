// The adaptive sampler: frame storage, rate and play position, interpolation
// of translations and rotations, and the data it has to survive.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "Nk/angles.h"
#include "vorxadaptivesampler.h"

// The next allocation of this program fails once when set, so that a test can
// make the copy of a frame fail.
static bool failNextAllocation = false;
// Set by the replacement below; under valgrind its own operator new runs
// instead, and the test that needs a failing allocation is skipped.
static bool replacedNewRan = false;

// Out of line, so that a tool that puts its own operator new and delete in
// place of these replaces both of them.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    replacedNewRan = true;
    if (failNextAllocation) {
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

// The replaced operator new allocates with malloc, so free is the matching
// release; g++ cannot see that across the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using Values = std::vector<float>;
using Joint = VORXClass::JointData;
using Transform = VORXClass::Transform;

constexpr VORXClass::Axis X = VORXClass::XAxis, Y = VORXClass::YAxis, Z = VORXClass::ZAxis;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

Transform translation(VORXClass::Axis axis, int channel)
{
    return Transform(Transform::TranslationType, axis, static_cast<std::int16_t>(channel));
}

Transform rotation(VORXClass::Axis axis, int channel)
{
    return Transform(Transform::RotationType, axis, static_cast<std::int16_t>(channel));
}

Joint joint(std::array<VORXClass::Axis, 3> order, std::vector<Transform> transforms)
{
    Joint j;
    j.name = "joint";
    j.rotation_order = order;
    j.transforms = std::move(transforms);
    return j;
}

// Distance of a sampled angle from the expected one, in degrees; a half turn
// may come out as +180 or -180, nothing else is taken modulo a turn.
double degreesApart(double sampled, double expected)
{
    if (std::fabs(expected) == 180.0) return std::fabs(std::fabs(sampled) - 180.0);
    return std::fabs(sampled - expected);
}

class SamplerTest : public testing::Test
{
protected:
    SamplerTest() : sampler(&skeleton) {}

    // One joint with a translation along x on channel 0 and rotations about
    // x, y, z on channels 1, 2, 3; channel 4 is named by no transform.
    void useDefaultSkeleton()
    {
        skeleton.joints = {
            joint({X, Y, Z}, {translation(X, 0), rotation(X, 1), rotation(Y, 2), rotation(Z, 3)})};
        skeleton.n_channels = 5;
    }

    Values sample(double delta)
    {
        Values v;
        EXPECT_TRUE(sampler.sampleAtTimeDelta(delta, v)) << "delta " << delta;
        return v;
    }

    // Frames 10 and 12 at the same time (rate 60): a first sample copies frame
    // 12, then going back one frame samples the middle, fraction 0.5.
    Values halfway(const Values& older, const Values& newer)
    {
        sampler.addFrame(older, 10, 0.0);
        sampler.addFrame(newer, 12, 0.0);
        EXPECT_EQ(sample(0.0), newer);
        return sample(-1.0 / 60.0);
    }

    VORXClass::AnimationData skeleton;
    VORXAdaptiveSampler sampler;
};

TEST_F(SamplerTest, EmptySamplerLeavesValuesUntouched)
{
    useDefaultSkeleton();
    Values v = {7.0f, 8.0f};
    EXPECT_FALSE(sampler.sampleAtTimeDelta(0.0, v));
    EXPECT_FALSE(sampler.sampleAtTimeDelta(1.0, v));
    EXPECT_EQ(v, (Values{7.0f, 8.0f}));
}

TEST_F(SamplerTest, OneFrameIsAlwaysReturnedAsStored)
{
    useDefaultSkeleton();
    const Values f = {1, 200, 2, 3, 9};
    sampler.addFrame(f, 5, 0.0);
    for (double delta : {0.0, 0.01, -0.01, 1.0, -1e6, 1e6}) EXPECT_EQ(sample(delta), f);
}

struct RateCase
{
    const char* name;
    std::vector<std::pair<int, double>> frames;  // number and arrival time, oldest first
    double expected_x;  // translation sampled 0.05 s back from the newest frame

    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

class SamplerRateTest : public SamplerTest, public testing::WithParamInterface<RateCase>
{
};

// Channel 0 holds frame number - 100, so the sampled value shows where the
// position went, and with it the rate.
TEST_P(SamplerRateTest, RateFromOldestAndNewest)
{
    useDefaultSkeleton();
    for (const auto& f : GetParam().frames) {
        sampler.addFrame({float(f.first - 100), 0, 0, 0, 0}, f.first, f.second);
    }
    sample(0.0);
    EXPECT_FLOAT_EQ(sample(-0.05)[0], GetParam().expected_x);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SamplerRateTest,
    testing::Values(RateCase{"forty", {{100, 0.0}, {104, 0.1}}, 2.0f},  // 104 - 0.05 * 40
                    RateCase{"sameTimes", {{100, 0.0}, {104, 0.0}}, 1.0f},
                    RateCase{"newestBelowOldest", {{110, 0.0}, {100, 0.1}, {104, 0.2}}, 1.0f},
                    RateCase{"newestEqualsOldest", {{104, 0.0}, {100, 0.1}, {104, 0.2}}, 1.0f},
                    RateCase{
                        "onlyFiveKept",
                        {{0, 0.0}, {100, 1.0}, {101, 1.025}, {102, 1.05}, {103, 1.075}, {104, 1.1}},
                        2.0f}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(SamplerTest, WorkedExample)
{
    useDefaultSkeleton();
    sampler.addFrame({0, 0, 0, 0, 7}, 10, 0.0);
    sampler.addFrame({0, 0, 0, 0, 7}, 11, 0.25);
    sampler.addFrame({1, 0, 0, 0, 7}, 12, 0.5);
    EXPECT_EQ(sample(0.02), (Values{1, 0, 0, 0, 7}));  // any ordinary delta: newest as stored

    sampler.addFrame({3, 0, 0, 0, 7}, 13, 0.75);  // rate 3 / 0.75 = 4
    Values v = sample(0.125);                     // target 12.5, pair (12, 13)
    EXPECT_FLOAT_EQ(v[0], 2.0f);
    EXPECT_EQ(v[4], 0.0f);                      // interpolated: unnamed channels are 0
    EXPECT_FLOAT_EQ(sample(0.0)[0], 2.0f);      // the position stayed at 12.5
    EXPECT_FLOAT_EQ(sample(-0.0625)[0], 1.5f);  // 12.25
}

TEST_F(SamplerTest, PastTheNewestAndBehindTheOldest)
{
    useDefaultSkeleton();
    for (int f = 0; f < 5; ++f) sampler.addFrame({float(f), 0, 0, 0, float(f)}, 20 + f, 0.0);
    sample(0.0);
    EXPECT_EQ(sample(1.0), (Values{4, 0, 0, 0, 4}));   // far past 24: copied
    EXPECT_FLOAT_EQ(sample(-0.5 / 60)[0], 3.5f);       // back from 24, not from 84
    EXPECT_EQ(sample(-1.0), (Values{0, 0, 0, 0, 0}));  // behind 20: oldest, copied
    EXPECT_FLOAT_EQ(sample(0.25 / 60)[0], 0.25f);      // forward from 20
}

TEST_F(SamplerTest, DeltaZeroAfterACopyInterpolatesAtFractionOne)
{
    useDefaultSkeleton();
    sampler.addFrame({0, 200, 0, 0, 9}, 1, 0.0);
    sampler.addFrame({5, 200, 0, 0, 9}, 2, 0.0);
    EXPECT_EQ(sample(0.0), (Values{5, 200, 0, 0, 9}));
    const Values v = sample(0.0);
    EXPECT_FLOAT_EQ(v[0], 5.0f);
    EXPECT_NEAR(v[1], -160.0f, 1e-3f);
    EXPECT_EQ(v[4], 0.0f);
}

struct RotationCase
{
    const char* name;
    Values older, newer;  // channels 1..3: rotations about x, y, z
    double x, y, z;       // expected halfway, in degrees

    friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
};

class SamplerRotationTest : public SamplerTest, public testing::WithParamInterface<RotationCase>
{
};

TEST_P(SamplerRotationTest, HalfwayIsTheDecomposedRotation)
{
    useDefaultSkeleton();
    const RotationCase& c = GetParam();
    const Values v = halfway(c.older, c.newer);
    EXPECT_LT(degreesApart(v[1], c.x), 2e-3) << v[1];
    EXPECT_LT(degreesApart(v[2], c.y), 2e-3) << v[2];
    EXPECT_LT(degreesApart(v[3], c.z), 2e-3) << v[3];
    EXPECT_LE(std::fabs(v[2]), 90.0f);  // y is the middle axis of the sequence
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, SamplerRotationTest,
    testing::Values(
        RotationCase{"sameRotationRenamed", {0, 200, 0, 0, 0}, {0, 200, 0, 0, 0}, -160, 0, 0},
        RotationCase{"xThroughHalfTurn", {0, 170, 0, 0, 0}, {0, -170, 0, 0, 0}, 180, 0, 0},
        RotationCase{"zThroughZero", {0, 0, 0, 350, 0}, {0, 0, 0, 10, 0}, 0, 0, 0},
        RotationCase{"middleBeyondHalfTurn", {0, 0, 200, 0, 0}, {0, 0, 200, 0, 0}, 180, -20, 180},
        RotationCase{"middleBeyondQuarterTurn", {0, 0, 100, 0, 0}, {0, 0, 100, 0, 0}, 180, 80, 180},
        RotationCase{"threeAxes", {0, 10, 20, 30, 0}, {0, 10, 20, 30, 0}, 10, 20, 30}),
    [](const testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST_F(SamplerTest, RotationOrderDecidesTheSequence)
{
    // Order z, x, y: the composed rotation is E(z) E(x) E(y), so x is the
    // middle axis and must come back within +-90.
    skeleton.joints = {joint({Z, X, Y}, {rotation(X, 0), rotation(Y, 1), rotation(Z, 2)})};
    skeleton.n_channels = 3;
    const Values v = halfway({120, 0, 0}, {120, 0, 0});
    EXPECT_NEAR(v[0], 60.0f, 2e-3f);
    EXPECT_NEAR(std::fabs(v[1]), 180.0f, 2e-3f);
    EXPECT_NEAR(std::fabs(v[2]), 180.0f, 2e-3f);
}

TEST_F(SamplerTest, ClearForgetsFramesAndPosition)
{
    useDefaultSkeleton();
    sampler.addFrame({1, 0, 0, 0, 0}, 1, 0.0);
    sampler.addFrame({2, 0, 0, 0, 0}, 2, 0.0);
    sample(0.0);
    sample(-0.5 / 60);
    sampler.clear();
    Values v = {42};
    EXPECT_FALSE(sampler.sampleAtTimeDelta(0.0, v));
    EXPECT_EQ(v, (Values{42}));

    sampler.addFrame({5, 0, 0, 0, 5}, 5, 0.0);
    sampler.addFrame({6, 0, 0, 0, 6}, 6, 0.0);
    EXPECT_EQ(sample(-0.5 / 60), (Values{6, 0, 0, 0, 6}));  // newest as stored, position 6
    EXPECT_FLOAT_EQ(sample(-0.5 / 60)[0], 5.5f);
}

// Position 24 after the first sample; a sample that finds no nearest frame
// must leave values and the position as they were.
TEST_F(SamplerTest, NoNearestFrameChangesNothing)
{
    useDefaultSkeleton();
    for (int f = 0; f < 5; ++f) sampler.addFrame({float(f), 0, 0, 0, 0}, 20 + f, 0.0);
    sample(0.0);
    for (double delta : {double(kNan), double(kInf), -double(kInf), 1e300, -1e300, 1e37}) {
        Values v = {-1};
        EXPECT_FALSE(sampler.sampleAtTimeDelta(delta, v)) << delta;
        EXPECT_EQ(v, (Values{-1})) << delta;
    }
    EXPECT_FLOAT_EQ(sample(-0.5 / 60)[0], 3.5f);
}

TEST_F(SamplerTest, EnclosingFramesOfDifferentLengthsGiveTheNearest)
{
    useDefaultSkeleton();
    sampler.addFrame({0, 0, 0}, 10, 0.0);
    sampler.addFrame({4, 0, 0, 0, 0, 0}, 14, 0.0);
    sample(0.0);
    EXPECT_EQ(sample(-1.0 / 60), (Values{4, 0, 0, 0, 0, 0}));  // 13: nearest is 14
    EXPECT_EQ(sample(-3.0 / 60), (Values{0, 0, 0}));           // 11: nearest is 10
    EXPECT_EQ(sample(1.5 / 60), (Values{0, 0, 0}));            // from 10, not 11: 11.5
    EXPECT_EQ(sample(2.0 / 60), (Values{4, 0, 0, 0, 0, 0}));   // 12: a tie goes to the newer
}

TEST_F(SamplerTest, ChannelsOutsideTheFrameReadAsZeroAndAreNotWritten)
{
    skeleton.joints = {
        joint({X, Y, Z}, {translation(Y, 0), rotation(Z, 1), translation(Z, -1), rotation(X, 32767),
                          translation(X, 2), translation(X, 3)}),
        joint({X, Y, Z}, {translation(X, 0x7fff), rotation(Y, -32768)}),
    };
    skeleton.n_channels = 3;
    // The second translation along x, channel 3, is outside the frame: its 0
    // replaces channel 2's value, which is then written back as 0.
    const Values v = halfway({2, 40, 5}, {4, 60, 7});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_FLOAT_EQ(v[0], 3.0f);
    EXPECT_NEAR(v[1], 50.0f, 1e-4f);
    EXPECT_EQ(v[2], 0.0f);
}

struct OutsideDomainCase
{
    const char* name;
    std::array<VORXClass::Axis, 3> order;
    float older_rx, newer_rx;

    friend void PrintTo(const OutsideDomainCase& c, std::ostream* os) { *os << c.name; }
};

class SamplerOutsideDomainTest : public SamplerTest,
                                 public testing::WithParamInterface<OutsideDomainCase>
{
};

// The first joint is outside the domain of the rotation conversions and is
// copied from the nearer frame, translation included; the second joint is
// interpolated as usual.
TEST_P(SamplerOutsideDomainTest, JointCopiedFromTheNearerFrame)
{
    const OutsideDomainCase& c = GetParam();
    skeleton.joints = {
        joint(c.order, {translation(X, 0), rotation(X, 1), rotation(Z, 2)}),
        joint({X, Y, Z}, {translation(X, 3), rotation(Z, 4)}),
    };
    skeleton.n_channels = 5;
    const Values older = {0, c.older_rx, 10, 0, 10};
    const Values newer = {4, c.newer_rx, 30, 4, 30};
    sampler.addFrame(older, 10, 0.0);
    sampler.addFrame(newer, 14, 0.0);
    sample(0.0);

    struct Step
    {
        double delta;
        const Values& nearer;
        float t, rz;  // the second joint's, interpolated
    };
    // From 14 to 13 (fraction 0.75), then to 11 (fraction 0.25).
    for (const Step& step : {Step{-1.0 / 60, newer, 3, 25}, Step{-2.0 / 60, older, 1, 15}}) {
        const Values v = sample(step.delta);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_TRUE(v[ch] == step.nearer[ch] ||
                        (std::isnan(v[ch]) && std::isnan(step.nearer[ch])))
                << "channel " << ch << ": " << v[ch];
        }
        EXPECT_FLOAT_EQ(v[3], step.t);
        EXPECT_NEAR(v[4], step.rz, 1e-4f);
    }
}

INSTANTIATE_TEST_SUITE_P(Joints, SamplerOutsideDomainTest,
                         testing::Values(OutsideDomainCase{"repeatedAxis", {X, X, Z}, 5, 7},
                                         OutsideDomainCase{
                                             "unsetOrder", {VORXClass::Axis(0), Y, Z}, 5, 7},
                                         OutsideDomainCase{"nanInOlder", {X, Y, Z}, kNan, 7},
                                         OutsideDomainCase{"infinityInNewer", {X, Y, Z}, 5, -kInf}),
                         [](const testing::TestParamInfo<OutsideDomainCase>& info) {
                             return std::string(info.param.name);
                         });

// Finite rotations of any size are in the conversions' domain: interpolated
// between two equal frames they come back as the same rotation, with the
// middle angle within +-90 degrees.
TEST_F(SamplerTest, HugeFiniteRotationsAreInterpolated)
{
    useDefaultSkeleton();
    const float big = std::numeric_limits<float>::max();
    const Values stored = {1e30f, big, -1e30f, -big, 0};
    const Values v = halfway(stored, stored);
    ASSERT_EQ(v.size(), stored.size());
    EXPECT_FLOAT_EQ(v[0], 1e30f);
    EXPECT_LE(std::fabs(v[2]), 90.0f);
    const int seq[3] = {3, 2, 1};  // order x, y, z read backwards
    const float in[3] = {DegToRad(stored[1]), DegToRad(stored[2]), DegToRad(stored[3])};
    const float out[3] = {DegToRad(v[1]), DegToRad(v[2]), DegToRad(v[3])};
    const Nk3X3FloatMat a = NkComposeRotationMatrix(in, seq), b = NkComposeRotationMatrix(out, seq);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a(r, c), b(r, c), 1e-5f) << r << "," << c;
    }
}

TEST_F(SamplerTest, ExtremeFrameNumbersDoNotOverflow)
{
    useDefaultSkeleton();
    sampler.addFrame({0, 0, 0, 0, 0}, INT_MIN, 0.0);
    sampler.addFrame({4, 0, 0, 0, 0}, INT_MAX, 1.0);  // rate 2^32 - 1 frames a second
    sample(0.0);
    const Values v = sample(-double(INT_MAX) / 4294967295.0);  // target 0
    EXPECT_NEAR(v[0], 2.0f, 1e-5f);
}

// A frame whose copy cannot be allocated leaves the stored frames as they
// were: neither the storage it would have taken (here holding values from
// before a clear, or the oldest frame) nor its frame number shows up.
TEST_F(SamplerTest, FailedCopyLeavesStoredFramesAlone)
{
    void* (*volatile allocate)(std::size_t) = &::operator new;
    replacedNewRan = false;
    ::operator delete(allocate(1));
    if (!replacedNewRan) GTEST_SKIP() << "operator new is not this program's own here";
    const Values big(1000, 9.0f);
    for (int fill : {1, 5}) {
        for (int f = 0; f < 5; ++f) sampler.addFrame({float(f)}, f, 0.0);
        sampler.clear();
        for (int f = 0; f < fill; ++f) sampler.addFrame({float(20 + f)}, 20 + f, 0.0);
        failNextAllocation = true;
        EXPECT_THROW(sampler.addFrame(big, 99, 0.0), std::bad_alloc) << fill << " stored";
        failNextAllocation = false;
        EXPECT_EQ(sample(0.0), (Values{float(19 + fill)})) << fill << " stored";
        EXPECT_EQ(sample(-1e6), (Values{20.0f})) << fill << " stored";
        sampler.clear();
    }
}

// Once the skeleton's first frame is stored, sampling allocates nothing when
// the caller's values have room: neither interpolating (the work space comes
// with the plan) nor copying.
TEST_F(SamplerTest, SamplingAllocatesNothing)
{
    void* (*volatile allocate)(std::size_t) = &::operator new;
    replacedNewRan = false;
    ::operator delete(allocate(1));
    if (!replacedNewRan) GTEST_SKIP() << "operator new is not this program's own here";
    useDefaultSkeleton();
    for (int f = 0; f < 7; ++f)
        sampler.addFrame({float(f), 10.0f * f, 5.0f, -3.0f * f, 0}, f, f / 60.0);
    Values v;
    v.reserve(5);
    failNextAllocation = true;
    for (double delta : {0.0, -0.5 / 60, -1.25 / 60, 0.3 / 60, 1e6, -1e6, -0.7 / 60}) {
        EXPECT_TRUE(sampler.sampleAtTimeDelta(delta, v)) << delta;
    }
    EXPECT_TRUE(failNextAllocation) << "an allocation ran";
    failNextAllocation = false;
}

TEST(SamplerFunctionsTest, AngleConversionsAndSequence)
{
    EXPECT_EQ(DegToRad(180.0f), 3.14159274f);
    EXPECT_EQ(DegToRad(90.0f), 1.57079637f);
    EXPECT_EQ(RadToDeg(3.14159274f), 180.0f);
    EXPECT_EQ(RadToDeg(-1.57079637f), -90.0f);
    EXPECT_EQ(AxisId(Z), 3);
    const std::array<int, 3> seq = GetRotationSequence(joint({Y, Z, X}, {}));
    EXPECT_EQ(seq, (std::array<int, 3>{1, 3, 2}));
}

TEST(SamplerFunctionsTest, JointValuesByAxisLaterTransformWins)
{
    const Joint j =
        joint({X, Y, Z}, {translation(Z, 0), rotation(Y, 1), translation(Z, 2), translation(X, 3)});
    float trans[3] = {9, 9, 9}, rot[3] = {9, 9, 9};
    GetJointValues(trans, rot, j, {1, 90, 2, 3});
    EXPECT_EQ(trans[0], 3.0f);
    EXPECT_EQ(trans[1], 0.0f);
    EXPECT_EQ(trans[2], 2.0f);
    EXPECT_EQ(rot[0], 0.0f);
    EXPECT_EQ(rot[1], DegToRad(90.0f));
    EXPECT_EQ(rot[2], 0.0f);

    Values out(5, -1.0f);
    const float t[3] = {7, 8, 9}, r[3] = {0, DegToRad(45.0f), 0};
    SetJointValues(t, r, j, out);
    EXPECT_EQ(out, (Values{9, 45, 9, 7, -1}));
}

}  // namespace
