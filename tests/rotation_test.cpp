// Euler-angle matrices, quaternions and rotation interpolation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "Nk/angles.h"
#include "Nk/floatmat.h"
#include "Nk/quat.h"

namespace {

constexpr double kPi = 3.141592653589793;

float rad(double degrees)
{
    return static_cast<float>(degrees * kPi / 180.0);
}

double deg(float radians)
{
    return radians * 180.0 / kPi;
}

const int kSequences[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
const int kXyz[3] = {1, 2, 3};

Nk3X3FloatMat compose(float x, float y, float z, const int seq[3] = kXyz)
{
    const float angles[3] = {x, y, z};
    return NkComposeRotationMatrix(angles, seq);
}

std::array<float, 3> decompose(const Nk3X3FloatMat& m, const int seq[3] = kXyz)
{
    std::array<float, 3> angles;
    NkGetDecomposedRotationMatrix(angles.data(), seq, m);
    return angles;
}

float maxDifference(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b)
{
    float d = 0.0f;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(a(r, c) - b(r, c)));
    }
    return d;
}

void expectSameMatrix(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b, float tolerance)
{
    EXPECT_LE(maxDifference(a, b), tolerance)
        << "row 0: " << a(0, 0) << " " << a(0, 1) << " " << a(0, 2) << " vs " << b(0, 0) << " "
        << b(0, 1) << " " << b(0, 2);
}

void expectExactMatrix(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b)
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a(r, c), b(r, c)) << "element " << r << "," << c;
    }
}

// Difference of two angles up to whole turns, within [-pi, pi].
double angleDifference(double a, double b)
{
    return std::remainder(a - b, 2.0 * kPi);
}

// ---------------------------------------------------------------------------
// Matrix type

TEST(FloatMatTest, ProductSumsInOrderAndAllowsAliasing)
{
    const Nk3X3FloatMat a(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const Nk3X3FloatMat b(0, 1, 0, 0, 0, 1, 1, 0, 0);  // permutation: columns move
    expectExactMatrix(a * b, Nk3X3FloatMat(3, 1, 2, 6, 4, 5, 10, 7, 8));
    expectExactMatrix(b * a, Nk3X3FloatMat(4, 5, 6, 7, 8, 10, 1, 2, 3));

    Nk3X3FloatMat m = a;
    m.preMultiply(b);
    expectExactMatrix(m, b * a);
    m = a;
    m = m * m;
    expectExactMatrix(m, Nk3X3FloatMat(30, 36, 45, 66, 81, 102, 109, 134, 169));

    // (1e8 + 1) - 1e8 rounds the partial sum to single precision first: 0, not 1.
    const Nk3X3FloatMat big(1e8f, 1, -1e8f, 0, 1, 0, 0, 0, 1);
    const Nk3X3FloatMat ones(1, 0, 0, 1, 0, 0, 1, 0, 0);
    EXPECT_EQ((big * ones)(0, 0), 0.0f);
}

TEST(FloatMatTest, TransposeValidityAndHandedness)
{
    const Nk3X3FloatMat a(1, 2, 3, 4, 5, 6, 7, 8, 9);
    expectExactMatrix(a.transpose(), Nk3X3FloatMat(1, 4, 7, 2, 5, 8, 3, 6, 9));
    EXPECT_EQ(a[1][2], 6.0f);
    EXPECT_EQ(a.row(2).z, 9.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Nk3X3FloatMat m = NkIdentity3X3FloatMat;
    EXPECT_TRUE(m.isValid());
    EXPECT_TRUE(m.isRightHanded());
    m[2][1] = inf;
    EXPECT_TRUE(m.isValid());
    m(2, 1) = nan;
    EXPECT_FALSE(m.isValid());
    EXPECT_FALSE(m.isRightHanded());

    EXPECT_FALSE(Nk3X3FloatMat(1, 0, 0, 0, 1, 0, 0, 0, -1).isRightHanded());
    EXPECT_FALSE(Nk3X3FloatMat(1, 0, 0, 0, 1, 0, 0, 0, 0).isRightHanded());
    EXPECT_TRUE(Nk3X3FloatMat(0, 1, 0, 0, 0, 1, 1, 0, 0).isRightHanded());
}

// ---------------------------------------------------------------------------
// Composition and decomposition

TEST(EulerTest, ZeroAnglesGiveTheIdentity)
{
    for (const auto& seq : kSequences)
        expectExactMatrix(compose(0, 0, 0, seq), NkIdentity3X3FloatMat);
    const int repeated[3] = {2, 2, 2};
    expectExactMatrix(compose(0, 0, 0, repeated), NkIdentity3X3FloatMat);
}

TEST(EulerTest, SingleAxisGivesTheElementaryRows)
{
    const float t = 0.8f;
    const float c = static_cast<float>(std::cos(double(t)));
    const float s = static_cast<float>(std::sin(double(t)));
    expectExactMatrix(compose(t, 0, 0), Nk3X3FloatMat(1, 0, 0, 0, c, s, 0, -s, c));
    expectExactMatrix(compose(0, t, 0), Nk3X3FloatMat(c, 0, -s, 0, 1, 0, s, 0, c));
    expectExactMatrix(compose(0, 0, t), Nk3X3FloatMat(c, s, 0, -s, c, 0, 0, 0, 1));
}

TEST(EulerTest, ComposesLastAxisOnTheLeft)
{
    const int seq[3] = {3, 1, 2};
    const Nk3X3FloatMat expected = compose(0, 0.4f, 0) * compose(0.2f, 0, 0) * compose(0, 0, 0.7f);
    expectSameMatrix(compose(0.2f, 0.4f, 0.7f, seq), expected, 1e-6f);
    // A repeated axis uses its one angle each time.
    const int twice[3] = {1, 1, 3};
    expectSameMatrix(compose(0.25f, 0, 0.5f, twice), compose(0.5f, 0, 0.5f), 1e-6f);
}

TEST(EulerTest, RoundTripsEverySequence)
{
    for (const auto& seq : kSequences) {
        const std::array<float, 3> back = decompose(compose(0.3f, 0.5f, -0.7f, seq), seq);
        EXPECT_NEAR(back[0], 0.3f, 1e-5f) << seq[0] << seq[1] << seq[2];
        EXPECT_NEAR(back[1], 0.5f, 1e-5f) << seq[0] << seq[1] << seq[2];
        EXPECT_NEAR(back[2], -0.7f, 1e-5f) << seq[0] << seq[1] << seq[2];
    }

    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> outer(-3.14f, 3.14f);
    std::uniform_real_distribution<float> middle(-1.55f, 1.55f);
    for (int n = 0; n < 600; ++n) {
        const int* seq = kSequences[n % 6];
        float in[3];
        in[seq[0] - 1] = outer(rng);
        in[seq[1] - 1] = middle(rng);
        in[seq[2] - 1] = outer(rng);
        const Nk3X3FloatMat m = NkComposeRotationMatrix(in, seq);
        const std::array<float, 3> out = decompose(m, seq);
        SCOPED_TRACE(testing::Message()
                     << "case " << n << " angles " << in[0] << " " << in[1] << " " << in[2]);
        EXPECT_NEAR(out[seq[1] - 1], in[seq[1] - 1], 1e-4);
        EXPECT_NEAR(angleDifference(out[seq[0] - 1], in[seq[0] - 1]), 0.0, 1e-3);
        EXPECT_NEAR(angleDifference(out[seq[2] - 1], in[seq[2] - 1]), 0.0, 1e-3);
        expectSameMatrix(NkComposeRotationMatrix(out.data(), seq), m, 2e-6f);
    }
}

TEST(EulerTest, SwitchNearNinetyDegreesKeepsResults)
{
    for (double middle : {44.0, 45.0, 46.0}) {
        const std::array<float, 3> back = decompose(compose(0.3f, rad(middle), -0.7f));
        EXPECT_NEAR(back[0], 0.3f, 1e-5f) << middle;
        EXPECT_NEAR(back[1], rad(middle), 1e-6f) << middle;
        EXPECT_NEAR(back[2], -0.7f, 1e-5f) << middle;
    }
}

TEST(EulerTest, ExactGimbalLockSplitsTheOuterAngles)
{
    const Nk3X3FloatMat plus90(0, 0, -1, 0, 1, 0, 1, 0, 0);
    const Nk3X3FloatMat minus90(0, 0, 1, 0, 1, 0, -1, 0, 0);
    const Nk3X3FloatMat ez = compose(0, 0, 0.2f), ex = compose(0.4f, 0, 0);

    std::array<float, 3> up = decompose(ez * plus90 * ex);
    EXPECT_FLOAT_EQ(up[0], 0.3f);
    EXPECT_FLOAT_EQ(up[1], static_cast<float>(kPi / 2));
    EXPECT_FLOAT_EQ(up[2], 0.3f);

    std::array<float, 3> down = decompose(ez * minus90 * ex);
    EXPECT_FLOAT_EQ(down[0], 0.1f);
    EXPECT_FLOAT_EQ(down[1], static_cast<float>(-kPi / 2));
    EXPECT_FLOAT_EQ(down[2], -0.1f);

    // Every sequence, first angle 0.4 and last 0.2 around an exact quarter
    // turn: the sequences that do not run x->y->z cyclically are mirrored, so
    // the turn that gives the sum for one kind gives the difference for the other.
    for (const auto& seq : kSequences) {
        const bool cyclic = seq[0] % 3 + 1 == seq[1];
        for (float sign : {1.0f, -1.0f}) {
            SCOPED_TRACE(testing::Message() << seq[0] << seq[1] << seq[2] << " sign " << sign);
            Nk3X3FloatMat quarter = NkIdentity3X3FloatMat;
            const int p = seq[1] % 3, q = (seq[1] + 1) % 3;  // the plane the middle axis turns
            quarter(p, p) = quarter(q, q) = 0.0f;
            quarter(p, q) = sign;
            quarter(q, p) = -sign;
            float outer[3] = {0, 0, 0};
            outer[seq[0] - 1] = 0.4f;
            const Nk3X3FloatMat first = NkComposeRotationMatrix(outer, seq);
            outer[seq[0] - 1] = 0.0f;
            outer[seq[2] - 1] = 0.2f;
            const Nk3X3FloatMat m = NkComposeRotationMatrix(outer, seq) * quarter * first;
            const std::array<float, 3> got = decompose(m, seq);
            const bool sum = cyclic == (sign > 0);
            EXPECT_FLOAT_EQ(got[seq[0] - 1], sum ? 0.3f : 0.1f);
            EXPECT_FLOAT_EQ(got[seq[1] - 1], static_cast<float>(sign * kPi / 2));
            EXPECT_FLOAT_EQ(got[seq[2] - 1], sum ? 0.3f : -0.1f);
            expectSameMatrix(NkComposeRotationMatrix(got.data(), seq), m, 1e-6f);
        }
    }
}

TEST(EulerTest, MiddleAngleBeyondNinetyGivesEquivalentTriple)
{
    const int seq[3] = {3, 2, 1};
    const Nk3X3FloatMat m = compose(rad(30), rad(100), 0, seq);
    const std::array<float, 3> back = decompose(m, seq);
    EXPECT_NEAR(deg(back[0]), 210.0, 1e-3);
    EXPECT_NEAR(deg(back[1]), 80.0, 1e-3);
    EXPECT_NEAR(std::fabs(deg(back[2])), 180.0, 1e-3);
    expectSameMatrix(NkComposeRotationMatrix(back.data(), seq), m, 1e-6f);
}

TEST(EulerDeathTest, RefusesWhatIsNoRotationOrNoSequence)
{
    const Nk3X3FloatMat r = compose(0.1f, 0.2f, 0.3f);
    float out[3];
    const int repeated[3] = {1, 2, 1};
    const int outside[3] = {1, 2, 4};
    EXPECT_DEATH(NkGetDecomposedRotationMatrix(out, repeated, r), "seq");
    EXPECT_DEATH(NkGetDecomposedRotationMatrix(out, outside, r), "isAxis");
    EXPECT_DEATH(
        NkGetDecomposedRotationMatrix(out, kXyz, Nk3X3FloatMat(1, 0, 0, 0, 1, 0, 0, 0, -1)),
        "isRightHanded");
    EXPECT_DEATH(compose(std::numeric_limits<float>::quiet_NaN(), 0, 0), "isValid");
    EXPECT_DEATH(compose(0, 0, 0, outside), "isAxis");
}

// ---------------------------------------------------------------------------
// Quaternions and rotation vectors

TEST(QuaternionTest, HamiltonProduct)
{
    const NkQuaternion i(0, NkVector(1, 0, 0)), j(0, NkVector(0, 1, 0)), k(0, NkVector(0, 0, 1));
    const NkQuaternion ij = i * j, ji = j * i, kk = k * k;
    EXPECT_EQ(ij.w, 0.0f);
    EXPECT_EQ(ij.v.z, 1.0f);
    EXPECT_EQ(ji.v.z, -1.0f);
    EXPECT_EQ(kk.w, -1.0f);
    const NkQuaternion p = NkQuaternion(1, NkVector(2, 3, 4)) * NkQuaternion(5, NkVector(6, 7, 8));
    EXPECT_EQ(p.w, -60.0f);
    EXPECT_EQ(p.v.x, 12.0f);
    EXPECT_EQ(p.v.y, 30.0f);
    EXPECT_EQ(p.v.z, 24.0f);
}

TEST(QuaternionTest, QuaternionOfASingleAxisRotation)
{
    const NkQuaternion q = NkGetQuaternion(compose(0, 0, 1.2f));
    EXPECT_NEAR(q.w, std::cos(0.6), 1e-6);
    EXPECT_NEAR(q.v.x, 0.0, 1e-6);
    EXPECT_NEAR(q.v.y, 0.0, 1e-6);
    EXPECT_NEAR(q.v.z, std::sin(0.6), 1e-6);
}

TEST(RotationVectorTest, IdentityAndSingleAxis)
{
    const NkVector zero = NkGetRotationVector(NkIdentity3X3FloatMat);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    expectExactMatrix(NkGetRotationMatrix(NkVector()), NkIdentity3X3FloatMat);

    for (float theta : {-3.1f, -1.0f, 0.01f, 0.5f, 2.0f, 3.1f}) {
        const NkVector v = NkGetRotationVector(compose(theta, 0, 0));
        EXPECT_NEAR(v.x, theta, 1e-5f) << theta;
        EXPECT_NEAR(v.y, 0.0f, 1e-6f) << theta;
        EXPECT_NEAR(v.z, 0.0f, 1e-6f) << theta;
        expectSameMatrix(NkGetRotationMatrix(NkVector(theta, 0, 0)), compose(theta, 0, 0), 1e-6f);
        expectSameMatrix(NkGetRotationMatrix(NkVector(0, theta, 0)), compose(0, theta, 0), 1e-6f);
        expectSameMatrix(NkGetRotationMatrix(NkVector(0, 0, theta)), compose(0, 0, theta), 1e-6f);
    }
}

TEST(RotationVectorTest, SmallAngleUsesTwiceTheVectorPart)
{
    // 0.0019 rad: sin(theta/2) < 0.001. Just above, at 0.0021, the exact form applies.
    const Nk3X3FloatMat small = compose(0, 0.0019f, 0);
    const NkQuaternion q = NkGetQuaternion(small);
    ASSERT_LE(q.v.length(), 0.001f);
    const NkVector v = NkGetRotationVector(small);
    EXPECT_EQ(v.y, 2.0f * q.v.y);
    EXPECT_EQ(v.x, 2.0f * q.v.x);
    EXPECT_NEAR(v.y, 0.0019f, 1e-8f);

    const Nk3X3FloatMat larger = compose(0, 0.0021f, 0);
    ASSERT_GT(NkGetQuaternion(larger).v.length(), 0.001f);
    EXPECT_NEAR(NkGetRotationVector(larger).y, 0.0021f, 1e-8f);
}

// ---------------------------------------------------------------------------
// Interpolation

Nk3X3FloatMat interpolate(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b, float t)
{
    Nk3X3FloatMat out;
    NkInterpolateRotationMatrix(&out, a, b, t);
    return out;
}

TEST(InterpolationTest, MatrixWithItselfAndEndpoints)
{
    const Nk3X3FloatMat a = compose(0.3f, -1.2f, 2.5f);
    const Nk3X3FloatMat b = compose(-2.0f, 0.4f, 1.0f);
    for (float t : {0.0f, 0.3f, 0.5f, 1.0f}) expectSameMatrix(interpolate(a, a, t), a, 1e-6f);
    expectExactMatrix(interpolate(a, b, 0.0f), a);
    expectSameMatrix(interpolate(a, b, 1.0f), b, 2e-6f);
}

struct HalfwayCase
{
    const char* name;
    Nk3X3FloatMat from, to, halfway;
};

TEST(InterpolationTest, HalfwayTakesTheShorterWay)
{
    const HalfwayCase cases[] = {
        {"identity to 90 about z", NkIdentity3X3FloatMat, compose(0, 0, rad(90)),
         compose(0, 0, rad(45))},
        {"170 to -170 about x", compose(rad(170), 0, 0), compose(rad(-170), 0, 0),
         compose(rad(180), 0, 0)},
        {"identity to 179 about y", NkIdentity3X3FloatMat, compose(0, rad(179), 0),
         compose(0, rad(89.5), 0)},
        {"identity to 181 about y", NkIdentity3X3FloatMat, compose(0, rad(181), 0),
         compose(0, rad(-89.5), 0)},
    };
    for (const HalfwayCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameMatrix(interpolate(c.from, c.to, 0.5f), c.halfway, 2e-6f);
    }
}

// Independent formulation: unit quaternions in double precision, from the
// matrix elements directly (no Euler angles), slerped the shorter way.
struct DQuat
{
    double w, x, y, z;
};

// The matrices act on row vectors, so their transpose is the usual
// column-vector rotation matrix.
DQuat quatOfMatrix(const Nk3X3FloatMat& m)
{
    double r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = m(j, i);
    }
    const double tr = r[0][0] + r[1][1] + r[2][2];
    DQuat q;
    if (tr > 0) {
        const double s = 2.0 * std::sqrt(tr + 1.0);
        q = {s / 4, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
        q = {(r[2][1] - r[1][2]) / s, s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
    } else if (r[1][1] > r[2][2]) {
        const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
        q = {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
        q = {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4};
    }
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

Nk3X3FloatMat matrixOfQuat(const DQuat& q)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    Nk3X3FloatMat m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(j, i) = static_cast<float>(r[i][j]);
    }
    return m;
}

// Returns the slerp and, through angle, the rotation angle between a and b.
DQuat slerp(DQuat a, DQuat b, double t, double* angle)
{
    double d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    if (d < 0) {
        b = {-b.w, -b.x, -b.y, -b.z};
        d = -d;
    }
    const double omega = std::acos(std::min(1.0, d));
    *angle = 2.0 * omega;
    double ka = 1.0 - t, kb = t;
    if (omega > 1e-9) {
        ka = std::sin((1.0 - t) * omega) / std::sin(omega);
        kb = std::sin(t * omega) / std::sin(omega);
    }
    return {ka * a.w + kb * b.w, ka * a.x + kb * b.x, ka * a.y + kb * b.y, ka * a.z + kb * b.z};
}

TEST(InterpolationTest, AgreesWithDoublePrecisionSlerp)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f);
    std::uniform_real_distribution<float> nudge(-0.01f, 0.01f);
    std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
    int compared = 0;
    for (int n = 0; n < 3000; ++n) {
        const int* seq_a = kSequences[rng() % 6];
        const int* seq_b = kSequences[rng() % 6];
        const float ea[3] = {angle(rng), angle(rng), angle(rng)};
        float eb[3] = {angle(rng), angle(rng), angle(rng)};
        if (n % 3 == 0) {  // close pairs, down to the small-angle form
            const float scale = n % 2 ? 1.0f : 0.05f;
            for (int k = 0; k < 3; ++k) eb[k] = ea[k] + scale * nudge(rng);
            seq_b = seq_a;
        }
        const Nk3X3FloatMat a = NkComposeRotationMatrix(ea, seq_a);
        const Nk3X3FloatMat b = NkComposeRotationMatrix(eb, seq_b);
        const float t = n % 50 == 0 ? float(n % 100 == 0) : fraction(rng);
        double between = 0.0;
        const DQuat expected = slerp(quatOfMatrix(a), quatOfMatrix(b), t, &between);
        // Near a half turn the shorter way is ill-defined.
        if (between > 3.1) continue;
        ++compared;
        SCOPED_TRACE(testing::Message() << "case " << n << " t " << t << " angle " << between);
        expectSameMatrix(interpolate(a, b, t), matrixOfQuat(expected), 1e-5f);
    }
    EXPECT_GT(compared, 2500);
}

}  // namespace
