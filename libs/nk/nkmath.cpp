#include "Nk/math.h"

#include <cstdint>
#include <cstring>

// Each function computes its result in double precision to within a few units
// in the last place (ulps) and rounds it to single precision. That rounding
// equals the rounding of the C library's own double result (itself within an
// ulp of the true value) unless the two straddle a boundary between two
// floats. So a result within kDoubt ulps of such a boundary is left to the C
// library; with kDoubt at 2^14 ulps that happens about once in 16000 calls, and
// the approximations may err by thousands of ulps before a result could differ.

namespace {

constexpr std::uint64_t kDoubt = std::uint64_t(1) << 14;

// True when v, a double within the range of normal floats, rounds to the same
// float as every double within kDoubt ulps of it: its 29 bits below the
// precision of a float are not within kDoubt of the halfway pattern 1000...0.
// Near a power of two the boundary itself is a float, far from halfway.
bool roundsSafely(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint64_t below_float = bits & ((std::uint64_t(1) << 29) - 1);
    const std::uint64_t halfway = std::uint64_t(1) << 28;
    const bool normal = std::fabs(v) >= 0x1p-126;
    return normal && below_float - (halfway - kDoubt) > 2 * kDoubt;
}

float librarySin(float x)
{
    return static_cast<float>(std::sin(static_cast<double>(x)));
}

float libraryCos(float x)
{
    return static_cast<float>(std::cos(static_cast<double>(x)));
}

float libraryAtan2(float y, float x)
{
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

// ---------------------------------------------------------------- sin, cos

// Arguments up to this size are reduced here; beyond it, and for infinities
// and NaN, the C library does all of the work.
constexpr double kLargestReduced = 1024.0;

constexpr double k128OverPi = 0x1.45f306dc9c883p+5;
// pi/128 in three parts: the first two of 36 significant bits, so that their
// products with a multiple below 2^16 (what |x| <= 1024 needs) are exact; the
// third carries the rest to about 2^-136.
constexpr double kPiOver128Part1 = 0x1.921fb54440000p-6;
constexpr double kPiOver128Part2 = 0x1.68c234c4c0000p-45;
constexpr double kPiOver128Part3 = 0x1.98a2e03707345p-83;

// sin(k pi/128) for k = 0..255; the entries for 0, pi/2, pi and 3 pi/2 are
// exact, so that results near a zero of sin or cos keep their relative
// accuracy.
// clang-format off
constexpr double kSinTable[256] = {
    0.0, 0x1.92155f7a3667ep-6, 0x1.91f65f10dd814p-5,
    0x1.2d52092ce19f6p-4, 0x1.917a6bc29b42cp-4, 0x1.f564e56a9730ep-4,
    0x1.2c8106e8e613ap-3, 0x1.5e214448b3fc6p-3, 0x1.8f8b83c69a60bp-3,
    0x1.c0b826a7e4f63p-3, 0x1.f19f97b215f1bp-3, 0x1.111d262b1f677p-2,
    0x1.294062ed59f06p-2, 0x1.4135c94176601p-2, 0x1.58f9a75ab1fddp-2,
    0x1.7088530fa459fp-2, 0x1.87de2a6aea963p-2, 0x1.9ef7943a8ed8ap-2,
    0x1.b5d1009e15cc0p-2, 0x1.cc66e9931c45ep-2, 0x1.e2b5d3806f63bp-2,
    0x1.f8ba4dbf89abap-2, 0x1.073879922ffeep-1, 0x1.11eb3541b4b23p-1,
    0x1.1c73b39ae68c8p-1, 0x1.26d054cdd12dfp-1, 0x1.30ff7fce17035p-1,
    0x1.3affa292050b9p-1, 0x1.44cf325091dd6p-1, 0x1.4e6cabbe3e5e9p-1,
    0x1.57d69348ceca0p-1, 0x1.610b7551d2cdfp-1, 0x1.6a09e667f3bcdp-1,
    0x1.72d0837efff96p-1, 0x1.7b5df226aafafp-1, 0x1.83b0e0bff976ep-1,
    0x1.8bc806b151741p-1, 0x1.93a22499263fbp-1, 0x1.9b3e047f38741p-1,
    0x1.a29a7a0462782p-1, 0x1.a9b66290ea1a3p-1, 0x1.b090a58150200p-1,
    0x1.b728345196e3ep-1, 0x1.bd7c0ac6f952ap-1, 0x1.c38b2f180bdb1p-1,
    0x1.c954b213411f5p-1, 0x1.ced7af43cc773p-1, 0x1.d4134d14dc93ap-1,
    0x1.d906bcf328d46p-1, 0x1.ddb13b6ccc23cp-1, 0x1.e212104f686e5p-1,
    0x1.e6288ec48e112p-1, 0x1.e9f4156c62ddap-1, 0x1.ed740e7684963p-1,
    0x1.f0a7efb9230d7p-1, 0x1.f38f3ac64e589p-1, 0x1.f6297cff75cb0p-1,
    0x1.f8764fa714ba9p-1, 0x1.fa7557f08a517p-1, 0x1.fc26470e19fd3p-1,
    0x1.fd88da3d12526p-1, 0x1.fe9cdad01883ap-1, 0x1.ff621e3796d7ep-1,
    0x1.ffd886084cd0dp-1, 0x1.0000000000000p+0, 0x1.ffd886084cd0dp-1,
    0x1.ff621e3796d7ep-1, 0x1.fe9cdad01883ap-1, 0x1.fd88da3d12526p-1,
    0x1.fc26470e19fd3p-1, 0x1.fa7557f08a517p-1, 0x1.f8764fa714ba9p-1,
    0x1.f6297cff75cb0p-1, 0x1.f38f3ac64e589p-1, 0x1.f0a7efb9230d7p-1,
    0x1.ed740e7684963p-1, 0x1.e9f4156c62ddap-1, 0x1.e6288ec48e112p-1,
    0x1.e212104f686e5p-1, 0x1.ddb13b6ccc23cp-1, 0x1.d906bcf328d46p-1,
    0x1.d4134d14dc93ap-1, 0x1.ced7af43cc773p-1, 0x1.c954b213411f5p-1,
    0x1.c38b2f180bdb1p-1, 0x1.bd7c0ac6f952ap-1, 0x1.b728345196e3ep-1,
    0x1.b090a58150200p-1, 0x1.a9b66290ea1a3p-1, 0x1.a29a7a0462782p-1,
    0x1.9b3e047f38741p-1, 0x1.93a22499263fbp-1, 0x1.8bc806b151741p-1,
    0x1.83b0e0bff976ep-1, 0x1.7b5df226aafafp-1, 0x1.72d0837efff96p-1,
    0x1.6a09e667f3bcdp-1, 0x1.610b7551d2cdfp-1, 0x1.57d69348ceca0p-1,
    0x1.4e6cabbe3e5e9p-1, 0x1.44cf325091dd6p-1, 0x1.3affa292050b9p-1,
    0x1.30ff7fce17035p-1, 0x1.26d054cdd12dfp-1, 0x1.1c73b39ae68c8p-1,
    0x1.11eb3541b4b23p-1, 0x1.073879922ffeep-1, 0x1.f8ba4dbf89abap-2,
    0x1.e2b5d3806f63bp-2, 0x1.cc66e9931c45ep-2, 0x1.b5d1009e15cc0p-2,
    0x1.9ef7943a8ed8ap-2, 0x1.87de2a6aea963p-2, 0x1.7088530fa459fp-2,
    0x1.58f9a75ab1fddp-2, 0x1.4135c94176601p-2, 0x1.294062ed59f06p-2,
    0x1.111d262b1f677p-2, 0x1.f19f97b215f1bp-3, 0x1.c0b826a7e4f63p-3,
    0x1.8f8b83c69a60bp-3, 0x1.5e214448b3fc6p-3, 0x1.2c8106e8e613ap-3,
    0x1.f564e56a9730ep-4, 0x1.917a6bc29b42cp-4, 0x1.2d52092ce19f6p-4,
    0x1.91f65f10dd814p-5, 0x1.92155f7a3667ep-6, 0.0,
    -0x1.92155f7a3667ep-6, -0x1.91f65f10dd814p-5, -0x1.2d52092ce19f6p-4,
    -0x1.917a6bc29b42cp-4, -0x1.f564e56a9730ep-4, -0x1.2c8106e8e613ap-3,
    -0x1.5e214448b3fc6p-3, -0x1.8f8b83c69a60bp-3, -0x1.c0b826a7e4f63p-3,
    -0x1.f19f97b215f1bp-3, -0x1.111d262b1f677p-2, -0x1.294062ed59f06p-2,
    -0x1.4135c94176601p-2, -0x1.58f9a75ab1fddp-2, -0x1.7088530fa459fp-2,
    -0x1.87de2a6aea963p-2, -0x1.9ef7943a8ed8ap-2, -0x1.b5d1009e15cc0p-2,
    -0x1.cc66e9931c45ep-2, -0x1.e2b5d3806f63bp-2, -0x1.f8ba4dbf89abap-2,
    -0x1.073879922ffeep-1, -0x1.11eb3541b4b23p-1, -0x1.1c73b39ae68c8p-1,
    -0x1.26d054cdd12dfp-1, -0x1.30ff7fce17035p-1, -0x1.3affa292050b9p-1,
    -0x1.44cf325091dd6p-1, -0x1.4e6cabbe3e5e9p-1, -0x1.57d69348ceca0p-1,
    -0x1.610b7551d2cdfp-1, -0x1.6a09e667f3bcdp-1, -0x1.72d0837efff96p-1,
    -0x1.7b5df226aafafp-1, -0x1.83b0e0bff976ep-1, -0x1.8bc806b151741p-1,
    -0x1.93a22499263fbp-1, -0x1.9b3e047f38741p-1, -0x1.a29a7a0462782p-1,
    -0x1.a9b66290ea1a3p-1, -0x1.b090a58150200p-1, -0x1.b728345196e3ep-1,
    -0x1.bd7c0ac6f952ap-1, -0x1.c38b2f180bdb1p-1, -0x1.c954b213411f5p-1,
    -0x1.ced7af43cc773p-1, -0x1.d4134d14dc93ap-1, -0x1.d906bcf328d46p-1,
    -0x1.ddb13b6ccc23cp-1, -0x1.e212104f686e5p-1, -0x1.e6288ec48e112p-1,
    -0x1.e9f4156c62ddap-1, -0x1.ed740e7684963p-1, -0x1.f0a7efb9230d7p-1,
    -0x1.f38f3ac64e589p-1, -0x1.f6297cff75cb0p-1, -0x1.f8764fa714ba9p-1,
    -0x1.fa7557f08a517p-1, -0x1.fc26470e19fd3p-1, -0x1.fd88da3d12526p-1,
    -0x1.fe9cdad01883ap-1, -0x1.ff621e3796d7ep-1, -0x1.ffd886084cd0dp-1,
    -0x1.0000000000000p+0, -0x1.ffd886084cd0dp-1, -0x1.ff621e3796d7ep-1,
    -0x1.fe9cdad01883ap-1, -0x1.fd88da3d12526p-1, -0x1.fc26470e19fd3p-1,
    -0x1.fa7557f08a517p-1, -0x1.f8764fa714ba9p-1, -0x1.f6297cff75cb0p-1,
    -0x1.f38f3ac64e589p-1, -0x1.f0a7efb9230d7p-1, -0x1.ed740e7684963p-1,
    -0x1.e9f4156c62ddap-1, -0x1.e6288ec48e112p-1, -0x1.e212104f686e5p-1,
    -0x1.ddb13b6ccc23cp-1, -0x1.d906bcf328d46p-1, -0x1.d4134d14dc93ap-1,
    -0x1.ced7af43cc773p-1, -0x1.c954b213411f5p-1, -0x1.c38b2f180bdb1p-1,
    -0x1.bd7c0ac6f952ap-1, -0x1.b728345196e3ep-1, -0x1.b090a58150200p-1,
    -0x1.a9b66290ea1a3p-1, -0x1.a29a7a0462782p-1, -0x1.9b3e047f38741p-1,
    -0x1.93a22499263fbp-1, -0x1.8bc806b151741p-1, -0x1.83b0e0bff976ep-1,
    -0x1.7b5df226aafafp-1, -0x1.72d0837efff96p-1, -0x1.6a09e667f3bcdp-1,
    -0x1.610b7551d2cdfp-1, -0x1.57d69348ceca0p-1, -0x1.4e6cabbe3e5e9p-1,
    -0x1.44cf325091dd6p-1, -0x1.3affa292050b9p-1, -0x1.30ff7fce17035p-1,
    -0x1.26d054cdd12dfp-1, -0x1.1c73b39ae68c8p-1, -0x1.11eb3541b4b23p-1,
    -0x1.073879922ffeep-1, -0x1.f8ba4dbf89abap-2, -0x1.e2b5d3806f63bp-2,
    -0x1.cc66e9931c45ep-2, -0x1.b5d1009e15cc0p-2, -0x1.9ef7943a8ed8ap-2,
    -0x1.87de2a6aea963p-2, -0x1.7088530fa459fp-2, -0x1.58f9a75ab1fddp-2,
    -0x1.4135c94176601p-2, -0x1.294062ed59f06p-2, -0x1.111d262b1f677p-2,
    -0x1.f19f97b215f1bp-3, -0x1.c0b826a7e4f63p-3, -0x1.8f8b83c69a60bp-3,
    -0x1.5e214448b3fc6p-3, -0x1.2c8106e8e613ap-3, -0x1.f564e56a9730ep-4,
    -0x1.917a6bc29b42cp-4, -0x1.2d52092ce19f6p-4, -0x1.91f65f10dd814p-5,
    -0x1.92155f7a3667ep-6,
};
// clang-format on

// sin and cos of x, |x| <= kLargestReduced: x = k pi/128 + r with |r| <= pi/256
// (a hair more where x 128/pi rounds across a half), r to about an ulp; x - k
// part1 is exact, as the two lie within a factor of 2 of each other when k is
// not 0. Then sin x = S + (C sin r + S (cos r - 1)) and cos x = C + (C (cos r
// - 1) - S sin r), S and C being sin and cos of k pi/128, and the Taylor
// polynomials of sin r and cos r - 1 leave out terms below 2^-57 relative.
// Without a branch on k, as arguments come in no particular order.
void sinCosOfReduced(double x, double* sin_out, double* cos_out)
{
    const double shifter = 0x1.8p52;  // adding it rounds to an integer
    const double k = (x * k128OverPi + shifter) - shifter;
    const double r = ((x - k * kPiOver128Part1) - k * kPiOver128Part2) - k * kPiOver128Part3;
    const unsigned j = static_cast<unsigned>(static_cast<long long>(k)) & 255u;
    const double s = kSinTable[j], c = kSinTable[(j + 64u) & 255u];
    const double r2 = r * r;
    const double sin_r =
        r + r * r2 *
                (-0x1.5555555555555p-3 + r2 * (0x1.1111111111111p-7 + r2 * -0x1.a01a01a01a01ap-13));
    const double cos_r_minus_1 =
        r2 * (-0x1.0000000000000p-1 + r2 * (0x1.5555555555555p-5 + r2 * -0x1.6c16c16c16c17p-10));
    *sin_out = s + (c * sin_r + s * cos_r_minus_1);
    *cos_out = c + (c * cos_r_minus_1 - s * sin_r);
}

// ------------------------------------------------------------------- atan2

// atan(i/8) for i = 0..8, each as a double and the rest below it.
constexpr double kAtanHi[9] = {
    0.0,
    0x1.fd5ba9aac2f6ep-4,
    0x1.f5b75f92c80ddp-3,
    0x1.6f61941e4def1p-2,
    0x1.dac670561bb4fp-2,
    0x1.1e00babdefeb4p-1,
    0x1.4978fa3269ee1p-1,
    0x1.700a7c5784634p-1,
    0x1.921fb54442d18p-1,
};
constexpr double kAtanLo[9] = {
    0.0,
    -0x1.cd37686760c17p-59,
    0x1.8ab6e3cf7afbdp-57,
    -0x1.c63aae6f6e918p-56,
    0x1.a2b7f222f65e2p-56,
    -0x1.928df287a668fp-58,
    0x1.2419a87f2a458p-56,
    -0x1.8c34d25aadef6p-56,
    0x1.1a62633145c07p-55,
};
// By octant (bit 0: |y| > |x|, bit 1: x < 0): the angle is offset + sign * a,
// the offset 0, pi/2, pi or pi/2 as a double and the rest below it.
constexpr double kOctantHi[4] = {0.0, 0x1.921fb54442d18p+0, 0x1.921fb54442d18p+1,
                                 0x1.921fb54442d18p+0};
constexpr double kOctantLo[4] = {0.0, 0x1.1a62633145c07p-54, 0x1.1a62633145c07p-53,
                                 0x1.1a62633145c07p-54};
constexpr double kOctantSign[4] = {1.0, -1.0, -1.0, 1.0};

// Taylor polynomial on |t| <= 1/16 (and a hair), in Estrin's order for a
// shorter chain of dependent steps: the first term left out is below 2^-51
// relative.
double atanOfReduced(double t)
{
    const double t2 = t * t, t4 = t2 * t2;
    const double p =
        (-0x1.5555555555555p-2 + t2 * 0x1.999999999999ap-3) +
        t4 * ((-0x1.2492492492492p-3 + t2 * 0x1.c71c71c71c71cp-4) + t4 * -0x1.745d1745d1746p-4);
    return t + t * t2 * p;
}

// atan2 of finite non-zero arguments: n / d = min / max of |y| and |x|, in
// (0, 1]; atan(n / d) = atan(i/8) + atan(t) with i/8 the eighth nearest n / d
// and t = (n - i/8 d) / (d + i/8 n), |t| <= 1/16. The numerator of t is exact
// (n and i/8 d lie within a factor of 2 of each other when i is not 0), so t
// carries two roundings only. The octant then gives the angle as offset +- a
// (pi/2 - a when |y| > |x|, pi - a for negative x, pi/2 + a for both) and y
// its sign; tables instead of branches, as arguments come in no particular
// order. False, for the C library to decide, for zeros, infinities and NaN.
bool atan2OfFinite(double y, double x, double* angle)
{
    const double ay = std::fabs(y), ax = std::fabs(x);
    if (!(ay > 0.0 && ax > 0.0 && ay <= 0x1.fffffep127 && ax <= 0x1.fffffep127)) return false;
    const double n = ay < ax ? ay : ax, d = ay < ax ? ax : ay;
    const int i = static_cast<int>(n / d * 8.0 + 0.5);
    const double c = i * 0.125;
    const double t = (n - c * d) / (d + c * n);
    const double a = kAtanHi[i] + (atanOfReduced(t) + kAtanLo[i]);
    const unsigned octant = (ay > ax ? 1u : 0u) | (x < 0.0 ? 2u : 0u);
    *angle = std::copysign((kOctantHi[octant] + kOctantSign[octant] * a) + kOctantLo[octant], y);
    return true;
}

}  // namespace

void NkSinCos(float x, float* sin_out, float* cos_out)
{
    const double xd = x;
    if (!(std::fabs(xd) <= kLargestReduced)) {
        *sin_out = librarySin(x);
        *cos_out = libraryCos(x);
        return;
    }
    double s, c;
    sinCosOfReduced(xd, &s, &c);
    *sin_out = roundsSafely(s) ? static_cast<float>(s) : librarySin(x);
    *cos_out = roundsSafely(c) ? static_cast<float>(c) : libraryCos(x);
}

float NkSin(float x)
{
    float s, c;
    NkSinCos(x, &s, &c);
    return s;
}

float NkCos(float x)
{
    float s, c;
    NkSinCos(x, &s, &c);
    return c;
}

float NkAtan2(float y, float x)
{
    double angle;
    if (atan2OfFinite(y, x, &angle) && roundsSafely(angle)) return static_cast<float>(angle);
    return libraryAtan2(y, x);
}

float NkTwiceAtan2(float y, float x)
{
    double angle;
    if (atan2OfFinite(y, x, &angle) && roundsSafely(2.0 * angle)) {
        return static_cast<float>(2.0 * angle);
    }
    return static_cast<float>(2.0 * std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

void NkSinCosN(const float* x, std::size_t n, float* sin_out, float* cos_out)
{
    for (std::size_t i = 0; i < n; ++i) NkSinCos(x[i], &sin_out[i], &cos_out[i]);
}

void NkAtan2N(const float* y, const float* x, std::size_t n, float* out)
{
    for (std::size_t i = 0; i < n; ++i) out[i] = NkAtan2(y[i], x[i]);
}

void NkTwiceAtan2N(const float* y, const float* x, std::size_t n, float* out)
{
    for (std::size_t i = 0; i < n; ++i) out[i] = NkTwiceAtan2(y[i], x[i]);
}
