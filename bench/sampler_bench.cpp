// Cost of sampling and of the rotation mathematics under it, on the optimised
// internals. Per call and per joint times are printed as counters, in seconds
// with an SI suffix (n = nanoseconds).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Nk/angles.h"
#include "Nk/floatmat.h"
#include "Nk/math.h"
#include "vorxadaptivesampler.h"

namespace {

// Time per call, and per joint when a call handles several joints.
void setPerCallAndPerJoint(benchmark::State& state, int n_joints)
{
    const auto inverse_rate =
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["per_call"] = benchmark::Counter(1, inverse_rate);
    if (n_joints > 1) state.counters["per_joint"] = benchmark::Counter(n_joints, inverse_rate);
}

// Joints with three translation and three rotation channels each, in a
// rotation order that cycles through the six orders.
VORXClass::AnimationData skeletonOf(int n_joints)
{
    using Transform = VORXClass::Transform;
    static const VORXClass::Axis orders[6][3] = {
        {VORXClass::XAxis, VORXClass::YAxis, VORXClass::ZAxis},
        {VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis},
        {VORXClass::YAxis, VORXClass::ZAxis, VORXClass::XAxis},
        {VORXClass::XAxis, VORXClass::ZAxis, VORXClass::YAxis},
        {VORXClass::ZAxis, VORXClass::YAxis, VORXClass::XAxis},
        {VORXClass::YAxis, VORXClass::XAxis, VORXClass::ZAxis}};
    VORXClass::AnimationData skeleton;
    for (int j = 0; j < n_joints; ++j) {
        VORXClass::JointData joint;
        joint.name = "joint" + std::to_string(j);
        for (int p = 0; p < 3; ++p) joint.rotation_order[p] = orders[j % 6][p];
        for (int k = 0; k < 3; ++k) {
            const VORXClass::Axis axis = VORXClass::Axis(k + 1);
            joint.transforms.emplace_back(Transform::TranslationType, axis, 6 * j + k);
            joint.transforms.emplace_back(Transform::RotationType, axis, 6 * j + 3 + k);
        }
        skeleton.joints.push_back(joint);
    }
    skeleton.n_channels = 6 * n_joints;
    return skeleton;
}

// n frames of the skeleton's channels, random values in -180..180.
std::vector<std::vector<float>> randomPoses(const VORXClass::AnimationData& skeleton, int n)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    std::vector<std::vector<float>> poses(std::size_t(n), std::vector<float>(skeleton.n_channels));
    for (auto& pose : poses) {
        for (float& v : pose) v = degrees(rng);
    }
    return poses;
}

// Five frames at 60 frames a second with random poses; the position then
// swings between frames 3.5 and 4, so every sample interpolates.
void BM_SampleAtTimeDelta(benchmark::State& state)
{
    const int n_joints = static_cast<int>(state.range(0));
    const VORXClass::AnimationData skeleton = skeletonOf(n_joints);
    VORXAdaptiveSampler sampler(&skeleton);
    const std::vector<std::vector<float>> poses = randomPoses(skeleton, 5);
    for (int f = 0; f < 5; ++f) sampler.addFrame(poses[std::size_t(f)], f, f / 60.0);
    std::vector<float> out;
    sampler.sampleAtTimeDelta(0.0, out);
    double delta = -0.5 / 60.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sampleAtTimeDelta(delta, out));
        benchmark::DoNotOptimize(out.data());
        delta = -delta;
    }
    setPerCallAndPerJoint(state, n_joints);
}
BENCHMARK(BM_SampleAtTimeDelta)->Arg(30)->Arg(100);

// A frame's arrival: its copy and what it fixes for the interpolation.
void BM_AddFrame(benchmark::State& state)
{
    const int n_joints = static_cast<int>(state.range(0));
    const VORXClass::AnimationData skeleton = skeletonOf(n_joints);
    VORXAdaptiveSampler sampler(&skeleton);
    const std::vector<std::vector<float>> poses = randomPoses(skeleton, 16);
    int f = 0;
    for (auto _ : state) {
        sampler.addFrame(poses[f % 16], f, f / 60.0);
        ++f;
    }
    setPerCallAndPerJoint(state, n_joints);
}
BENCHMARK(BM_AddFrame)->Arg(30)->Arg(100);

const int kSeq[3] = {3, 1, 2};

void BM_Compose(benchmark::State& state)
{
    float angles[3] = {0.3f, -1.1f, 2.4f};
    for (auto _ : state) {
        benchmark::DoNotOptimize(angles);
        Nk3X3FloatMat m = NkComposeRotationMatrix(angles, kSeq);
        benchmark::DoNotOptimize(m);
    }
    setPerCallAndPerJoint(state, 1);
}
BENCHMARK(BM_Compose);

void BM_Decompose(benchmark::State& state)
{
    const float in[3] = {0.3f, -1.1f, 2.4f};
    Nk3X3FloatMat m = NkComposeRotationMatrix(in, kSeq);
    float out[3];
    for (auto _ : state) {
        benchmark::DoNotOptimize(m);
        NkGetDecomposedRotationMatrix(out, kSeq, m);
        benchmark::DoNotOptimize(out);
    }
    setPerCallAndPerJoint(state, 1);
}
BENCHMARK(BM_Decompose);

void BM_Interpolate(benchmark::State& state)
{
    const float ea[3] = {0.3f, -1.1f, 2.4f}, eb[3] = {0.5f, -0.9f, 2.0f};
    Nk3X3FloatMat a = NkComposeRotationMatrix(ea, kSeq), b = NkComposeRotationMatrix(eb, kSeq);
    Nk3X3FloatMat out;
    float t = 0.37f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(t);
        NkInterpolateRotationMatrix(&out, a, b, t);
        benchmark::DoNotOptimize(out);
    }
    setPerCallAndPerJoint(state, 1);
}
BENCHMARK(BM_Interpolate);

// The elementary functions under all of it, on arguments in no particular
// order: the library's (bit for bit the double-precision formulas), the
// formulas themselves, and the C library's single-precision functions that a
// float implementation (such as Eigen's) calls.
std::vector<float> randomAngles(int n)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-3.2f, 3.2f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

template <class F>
void elementary(benchmark::State& state, F f)
{
    const std::vector<float> x = randomAngles(4096), y = randomAngles(4096 + 7);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(x[i], y[i + 7]));
        i = (i + 1) & 4095;
    }
    setPerCallAndPerJoint(state, 1);
}

void BM_NkSinCos(benchmark::State& state)
{
    elementary(state, [](float a, float) {
        float s, c;
        NkSinCos(a, &s, &c);
        return s + c;
    });
}
BENCHMARK(BM_NkSinCos);

void BM_DoubleSinCos(benchmark::State& state)
{
    elementary(state, [](float a, float) {
        return static_cast<float>(std::sin(double(a))) + static_cast<float>(std::cos(double(a)));
    });
}
BENCHMARK(BM_DoubleSinCos);

void BM_SinCosf(benchmark::State& state)
{
    elementary(state, [](float a, float) { return std::sin(a) + std::cos(a); });
}
BENCHMARK(BM_SinCosf);

void BM_NkAtan2(benchmark::State& state)
{
    elementary(state, [](float a, float b) { return NkAtan2(a, b); });
}
BENCHMARK(BM_NkAtan2);

void BM_DoubleAtan2(benchmark::State& state)
{
    elementary(state, [](float a, float b) {
        return static_cast<float>(std::atan2(double(a), double(b)));
    });
}
BENCHMARK(BM_DoubleAtan2);

void BM_Atan2f(benchmark::State& state)
{
    elementary(state, [](float a, float b) { return std::atan2(a, b); });
}
BENCHMARK(BM_Atan2f);

// The same over 300 arguments at once, per argument; range(0) 1 for four
// lanes (where the processor has them), 0 for two.
void BM_NkSinCosN(benchmark::State& state)
{
    const bool was = NkAllowWideLanes(state.range(0) != 0);
    const std::vector<float> x = randomAngles(300);
    std::vector<float> s(300), c(300);
    for (auto _ : state) {
        NkSinCosN(x.data(), x.size(), s.data(), c.data());
        benchmark::DoNotOptimize(s.data());
        benchmark::DoNotOptimize(c.data());
    }
    NkAllowWideLanes(was);
    setPerCallAndPerJoint(state, 1);
    state.counters["per_call"] = benchmark::Counter(
        300, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NkSinCosN)->Arg(0)->Arg(1);

void BM_NkAtan2N(benchmark::State& state)
{
    const bool was = NkAllowWideLanes(state.range(0) != 0);
    const std::vector<float> y = randomAngles(300), x = randomAngles(307);
    std::vector<float> out(300);
    for (auto _ : state) {
        NkAtan2N(y.data(), x.data() + 7, y.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    NkAllowWideLanes(was);
    state.counters["per_call"] = benchmark::Counter(
        300, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NkAtan2N)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
