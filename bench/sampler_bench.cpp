// Cost of sampling and of the rotation mathematics under it, on the optimised
// internals. Per call and per joint times are printed as counters, in seconds
// with an SI suffix (n = nanoseconds).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Nk/angles.h"
#include "Nk/floatmat.h"
#include "client/vorxadaptivesampler.h"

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

// Five frames at 60 frames a second with random poses; the position then
// swings between frames 3.5 and 4, so every sample interpolates.
void BM_SampleAtTimeDelta(benchmark::State& state)
{
    const int n_joints = static_cast<int>(state.range(0));
    const VORXClass::AnimationData skeleton = skeletonOf(n_joints);
    VORXAdaptiveSampler sampler(&skeleton);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> degrees(-180.0f, 180.0f);
    for (int f = 0; f < 5; ++f) {
        std::vector<float> values(skeleton.n_channels);
        for (float& v : values) v = degrees(rng);
        sampler.addFrame(values, f, f / 60.0);
    }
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

}  // namespace

BENCHMARK_MAIN();
