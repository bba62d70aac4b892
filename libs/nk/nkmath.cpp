#include "Nk/math.h"

#include <cstdint>
#include <cstring>

#include "Nk/lanes.h"

// Each function computes its result in double precision to within a few units
// in the last place (ulps) and rounds it to single precision. That rounding
// equals the rounding of the C library's own double result (itself within an
// ulp of the true value) unless the two straddle a boundary between two
// floats. So a result within kDoubt ulps of such a boundary is left to the C
// library; with kDoubt at 2^14 ulps that happens about once in 16000 calls, and
// the approximations may err by thousands of ulps before a result could differ.

namespace {

// Lanes of doubles with the compiler's vector extensions on x86-64; elsewhere
// the functions over n arguments loop over the scalar code.
#if NK_WIDE_LANES
#define NK_HAS_LANES 1

// Four lanes of doubles (see "lanes" below).
typedef NkD4 V4d;
typedef NkL4 V4l;
typedef NkF4 V4f;
typedef NkI4 V4i;

NK_ALWAYS_INLINE void tableSinCos(V4d k, V4d* s, V4d* c);
NK_ALWAYS_INLINE void minMax(V4d ay, V4d ax, V4d* n, V4d* d);
NK_ALWAYS_INLINE void eighth(V4d n, V4d d, V4d* c, V4d* hi, V4d* lo);
NK_ALWAYS_INLINE void octantOf(V4d ay, V4d ax, V4d x, V4d* hi, V4d* sign, V4d* lo);
NK_ALWAYS_INLINE V4d copySign(V4d v, V4d y);
#endif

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

// Arguments up to this size are reduced by sinCosOfReduced; larger finite ones
// exactly, by sinCosOfLarge, so that no C library decides them (they differ
// there: glibc's and mingw-w64's from 2^32 on); for infinities and NaN the C
// library does all of the work.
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

// The table entries of k (an integral double): sin and cos of k pi/128.
inline void tableSinCos(double k, double* s, double* c)
{
    const unsigned j = static_cast<unsigned>(static_cast<long long>(k)) & 255u;
    *s = kSinTable[j];
    *c = kSinTable[(j + 64u) & 255u];
}

// sin and cos of x, |x| <= kLargestReduced: x = k pi/128 + r with |r| <= pi/256
// (a hair more where x 128/pi rounds across a half), r to about an ulp; x - k
// part1 is exact, as the two lie within a factor of 2 of each other when k is
// not 0. Then sin x = S + (C sin r + S (cos r - 1)) and cos x = C + (C (cos r
// - 1) - S sin r), S and C being sin and cos of k pi/128, and the Taylor
// polynomials of sin r and cos r - 1 leave out terms below 2^-57 relative.
// Without a branch on k, as arguments come in no particular order.
template <class D>
NK_ALWAYS_INLINE void sinCosOfReduced(D x, D* sin_out, D* cos_out)
{
    const double shifter = 0x1.8p52;  // adding it rounds to an integer
    const D k = (x * k128OverPi + shifter) - shifter;
    const D r = ((x - k * kPiOver128Part1) - k * kPiOver128Part2) - k * kPiOver128Part3;
    D s, c;
    tableSinCos(k, &s, &c);
    const D r2 = r * r;
    const D sin_r =
        r + r * r2 *
                (-0x1.5555555555555p-3 + r2 * (0x1.1111111111111p-7 + r2 * -0x1.a01a01a01a01ap-13));
    const D cos_r_minus_1 =
        r2 * (-0x1.0000000000000p-1 + r2 * (0x1.5555555555555p-5 + r2 * -0x1.6c16c16c16c17p-10));
    *sin_out = s + (c * sin_r + s * cos_r_minus_1);
    *cos_out = c + (c * cos_r_minus_1 - s * sin_r);
}

// ------------------------------------------------- sin, cos of large floats

// Numbers as unevaluated sums hi + lo of two doubles (|lo| <= half an ulp of
// hi), for the exact reduction and the rare results that lie too close to a
// rounding boundary for double precision to decide.
struct DoubleDouble
{
    double hi, lo;
};

// a + b exactly, given |a| >= |b| (or a == 0).
DoubleDouble quickTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

DoubleDouble twoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a * b exactly, by Dekker's splitting (no fused multiply-add assumed).
DoubleDouble twoProduct(double a, double b)
{
    const double split = 0x1p27 + 1.0;
    const double ta = split * a, tb = split * b;
    const double ah = ta - (ta - a), al = a - ah;
    const double bh = tb - (tb - b), bl = b - bh;
    const double p = a * b;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

DoubleDouble add(DoubleDouble a, DoubleDouble b)
{
    const DoubleDouble s = twoSum(a.hi, b.hi);
    return quickTwoSum(s.hi, s.lo + (a.lo + b.lo));
}

DoubleDouble multiply(DoubleDouble a, DoubleDouble b)
{
    const DoubleDouble p = twoProduct(a.hi, b.hi);
    return quickTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

DoubleDouble negated(DoubleDouble a)
{
    return {-a.hi, -a.lo};
}

// The bits of 2/pi after the binary point, 32 to a word, most significant
// first: what the reduction of the largest float (2^104 times 24 bits) needs,
// and a word to spare.
constexpr std::uint32_t kTwoOverPiBits[] = {0xa2f9836e, 0x4e441529, 0xfc2757d1, 0xf534ddc0,
                                            0xdb629599, 0x3c439041, 0xfe5163ab, 0xdebbc561,
                                            0xb7246e3a, 0x424dd2e0, 0x06492eea};
constexpr DoubleDouble kPiOver2 = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// n <= 64 bits of the little-endian words p from bit pos on.
std::uint64_t bitsAt(const std::uint32_t* p, int pos)
{
    const int word = pos / 32, shift = pos % 32;
    const std::uint64_t low = (std::uint64_t(p[word + 1]) << 32) | p[word];
    return shift == 0 ? low : (low >> shift) | (std::uint64_t(p[word + 2]) << (64 - shift));
}

// For a finite float x with x > kLargestReduced: x 2/pi = 4n + q + f with q
// in 0..3 and f in [-1/2, 1/2); returns q, with f pi/2 in *r to about 2^-120.
// x is m 2^e with m an integer of 24 bits; the bits of 2/pi at 2^-i with
// i <= e - 2 add multiples of 4 and are left out, so that a window of 160
// bits from 2^-(e-1) on gives the fraction to 2^-134.
unsigned reduceLarge(float x, DoubleDouble* r)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t m = (bits & 0x7fffffu) | 0x800000u;
    const int e = int((bits >> 23) & 0xffu) - 127 - 23;
    const int first = e - 1 > 1 ? e - 1 : 1;  // the window's first bit, 2^-first
    std::uint32_t window[5];
    const int word = (first - 1) / 32, shift = (first - 1) % 32;
    for (int k = 0; k < 5; ++k) {
        const std::uint32_t next = kTwoOverPiBits[word + k + 1];
        window[k] = shift == 0 ? kTwoOverPiBits[word + k]
                               : (kTwoOverPiBits[word + k] << shift) | (next >> (32 - shift));
    }
    // m times the window, little-endian, with zero words above for bitsAt.
    std::uint32_t p[9] = {};
    std::uint64_t carry = 0;
    for (int k = 0; k < 5; ++k) {
        const std::uint64_t t = std::uint64_t(m) * window[4 - k] + carry;
        p[k] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
    p[5] = static_cast<std::uint32_t>(carry);
    // The product is x 2/pi (less multiples of 4) times 2^point.
    const int point = first + 159 - e;
    unsigned q = static_cast<unsigned>(bitsAt(p, point)) & 3u;
    std::uint64_t hi = bitsAt(p, point - 64), lo = bitsAt(p, point - 128);
    const bool negative = (hi >> 63) != 0;
    if (negative) {
        // f - 1: one more quarter turn, and the fraction's magnitude.
        q = (q + 1) & 3u;
        lo = ~lo + 1;
        hi = ~hi + (lo == 0 ? 1 : 0);
    }
    DoubleDouble f = quickTwoSum(double(hi >> 11) * 0x1p-53, double(hi & 0x7ff) * 0x1p-64);
    f = add(f, {double(lo >> 11) * 0x1p-117, 0.0});
    *r = multiply(negative ? negated(f) : f, kPiOver2);
    return q;
}

// sin r and cos r for |r| <= pi/4 to about 2^-110, by their Taylor series to
// the terms below 2^-120.
void sinCosPrecise(DoubleDouble r, DoubleDouble* sin_out, DoubleDouble* cos_out)
{
    // (-1)^k / (2k+1)! and (-1)^k / (2k)!, k = 0..14.
    // clang-format off
    static const DoubleDouble sin_terms[15] = {
        {0x1.0000000000000p+0, 0.0}, {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
        {0x1.1111111111111p-7, 0x1.1111111111111p-63}, {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
        {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73}, {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
        {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87}, {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
        {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103}, {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
        {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120}, {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
        {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139}, {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
        {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157}};
    static const DoubleDouble cos_terms[15] = {
        {0x1.0000000000000p+0, 0.0}, {-0x1.0000000000000p-1, 0.0},
        {0x1.5555555555555p-5, 0x1.5555555555555p-59}, {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
        {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76}, {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
        {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83}, {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
        {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101}, {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
        {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120}, {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
        {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135}, {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
        {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153}};
    // clang-format on
    const DoubleDouble r2 = multiply(r, r);
    DoubleDouble s = sin_terms[14], c = cos_terms[14];
    for (int k = 13; k >= 0; --k) {
        s = add(multiply(s, r2), sin_terms[k]);
        c = add(multiply(c, r2), cos_terms[k]);
    }
    *sin_out = multiply(s, r);
    *cos_out = c;
}

// The float nearest v.hi + v.lo: that of v.hi, unless v.hi lies exactly
// halfway between two floats, where v.lo decides.
float nearestFloat(DoubleDouble v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v.hi, sizeof bits);
    const bool halfway = (bits & ((std::uint64_t(1) << 29) - 1)) == (std::uint64_t(1) << 28);
    if (!halfway || v.lo == 0.0) return static_cast<float>(v.hi);
    return static_cast<float>(std::nextafter(v.hi, v.lo > 0.0 ? 2.0 * v.hi + 1.0 : -2.0));
}

// sin and cos of a finite float with |x| > kLargestReduced, each the float
// nearest the true value: from the reduced argument in double precision
// where that decides the rounding, in double-double elsewhere.
void sinCosOfLarge(float x, float* sin_out, float* cos_out)
{
    // sin(-x) = -sin x, cos(-x) = cos x.
    const bool negative = x < 0.0f;
    DoubleDouble r;
    const unsigned q = reduceLarge(negative ? -x : x, &r);
    double s, c;
    sinCosOfReduced(r.hi, &s, &c);
    // sin(hi + lo) = sin hi + lo cos hi, and so on, lo being below 2^-50 hi.
    const double s_r = s + r.lo * c, c_r = c - r.lo * s;
    // A quarter turn q times: (sin, cos) becomes (cos, -sin).
    const double sin_x = q == 0 ? s_r : q == 1 ? c_r : q == 2 ? -s_r : -c_r;
    const double cos_x = q == 0 ? c_r : q == 1 ? -s_r : q == 2 ? -c_r : s_r;
    if (roundsSafely(sin_x) && roundsSafely(cos_x)) {
        *sin_out = static_cast<float>(negative ? -sin_x : sin_x);
        *cos_out = static_cast<float>(cos_x);
        return;
    }
    DoubleDouble sp, cp;
    sinCosPrecise(r, &sp, &cp);
    const DoubleDouble sin_p = q == 0 ? sp : q == 1 ? cp : q == 2 ? negated(sp) : negated(cp);
    const DoubleDouble cos_p = q == 0 ? cp : q == 1 ? negated(sp) : q == 2 ? negated(cp) : sp;
    const float sin_f = roundsSafely(sin_x) ? static_cast<float>(sin_x) : nearestFloat(sin_p);
    *sin_out = negative ? -sin_f : sin_f;
    *cos_out = roundsSafely(cos_x) ? static_cast<float>(cos_x) : nearestFloat(cos_p);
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
template <class D>
NK_ALWAYS_INLINE D atanOfReduced(D t)
{
    const D t2 = t * t, t4 = t2 * t2;
    const D p =
        (-0x1.5555555555555p-2 + t2 * 0x1.999999999999ap-3) +
        t4 * ((-0x1.2492492492492p-3 + t2 * 0x1.c71c71c71c71cp-4) + t4 * -0x1.745d1745d1746p-4);
    return t + t * t2 * p;
}

inline double copySign(double v, double y)
{
    return std::copysign(v, y);
}

// The pieces of atan2OfFinite that choose: n = min and d = max of ay and ax;
// c = i/8 with atan(i/8) in hi and lo; the octant's offset and sign.
inline void minMax(double ay, double ax, double* n, double* d)
{
    *n = ay < ax ? ay : ax;
    *d = ay < ax ? ax : ay;
}

inline void eighth(double n, double d, double* c, double* hi, double* lo)
{
    const int i = static_cast<int>(n / d * 8.0 + 0.5);
    *c = i * 0.125;
    *hi = kAtanHi[i];
    *lo = kAtanLo[i];
}

inline void octantOf(double ay, double ax, double x, double* hi, double* sign, double* lo)
{
    const unsigned octant = (ay > ax ? 1u : 0u) | (x < 0.0 ? 2u : 0u);
    *hi = kOctantHi[octant];
    *sign = kOctantSign[octant];
    *lo = kOctantLo[octant];
}

// atan2 of finite non-zero arguments: n / d = min / max of |y| and |x|, in
// (0, 1]; atan(n / d) = atan(i/8) + atan(t) with i/8 the eighth nearest n / d
// and t = (n - i/8 d) / (d + i/8 n), |t| <= 1/16. The numerator of t is exact
// (n and i/8 d lie within a factor of 2 of each other when i is not 0), so t
// carries two roundings only. The octant then gives the angle as offset +- a
// (pi/2 - a when |y| > |x|, pi - a for negative x, pi/2 + a for both) and y
// its sign; tables instead of branches, as arguments come in no particular
// order. ay and ax are |y| and |x|.
template <class D>
NK_ALWAYS_INLINE D atan2OfNonZero(D y, D x, D ay, D ax)
{
    D n, d, c, hi, lo, octant_hi, octant_sign, octant_lo;
    minMax(ay, ax, &n, &d);
    eighth(n, d, &c, &hi, &lo);
    const D t = (n - c * d) / (d + c * n);
    const D a = hi + (atanOfReduced(t) + lo);
    octantOf(ay, ax, x, &octant_hi, &octant_sign, &octant_lo);
    return copySign((octant_hi + octant_sign * a) + octant_lo, y);
}

// False, for the C library to decide, for zeros, infinities and NaN.
bool atan2OfFinite(double y, double x, double* angle)
{
    const double ay = std::fabs(y), ax = std::fabs(x);
    if (!(ay > 0.0 && ax > 0.0 && ay <= 0x1.fffffep127 && ax <= 0x1.fffffep127)) return false;
    *angle = atan2OfNonZero(y, x, ay, ax);
    return true;
}

// ------------------------------------------------------------------- lanes

// The same templates over four lanes of doubles, built twice: for the
// instruction set every x86-64 processor has (two lanes a step) and for AVX2
// (four), chosen at run time. Each lane takes exactly the steps of the scalar
// code, the same IEEE operations in the same order; a lane whose argument or
// result the scalar code would hand to the C library is handed to the scalar
// code.
#if NK_HAS_LANES

NK_ALWAYS_INLINE V4d splat(double v)
{
    return V4d{v, v, v, v};
}

NK_ALWAYS_INLINE V4l splatBits(long long v)
{
    return V4l{v, v, v, v};
}

// a where mask is set, else b.
NK_ALWAYS_INLINE V4d select(V4l mask, V4d a, V4d b)
{
    return (V4d)(((V4l)a & mask) | ((V4l)b & ~mask));
}

NK_ALWAYS_INLINE V4d absOf(V4d v)
{
    return (V4d)((V4l)v & splatBits(0x7fffffffffffffffLL));
}

NK_ALWAYS_INLINE void tableSinCos(V4d k, V4d* s, V4d* c)
{
    const V4i j = NkConvert<V4i>(k) & 255;
    const V4i jc = (j + 64) & 255;
    *s = V4d{kSinTable[j[0]], kSinTable[j[1]], kSinTable[j[2]], kSinTable[j[3]]};
    *c = V4d{kSinTable[jc[0]], kSinTable[jc[1]], kSinTable[jc[2]], kSinTable[jc[3]]};
}

NK_ALWAYS_INLINE void minMax(V4d ay, V4d ax, V4d* n, V4d* d)
{
    const V4l less = ay < ax;
    *n = select(less, ay, ax);
    *d = select(less, ax, ay);
}

NK_ALWAYS_INLINE void eighth(V4d n, V4d d, V4d* c, V4d* hi, V4d* lo)
{
    const V4i i = NkConvert<V4i>(n / d * 8.0 + 0.5);
    *c = NkConvert<V4d>(i) * 0.125;
    *hi = V4d{kAtanHi[i[0]], kAtanHi[i[1]], kAtanHi[i[2]], kAtanHi[i[3]]};
    *lo = V4d{kAtanLo[i[0]], kAtanLo[i[1]], kAtanLo[i[2]], kAtanLo[i[3]]};
}

NK_ALWAYS_INLINE void octantOf(V4d ay, V4d ax, V4d x, V4d* hi, V4d* sign, V4d* lo)
{
    // The table entries, picked by selection: 1 and 3 share their offset.
    const V4l steep = ay > ax, behind = x < splat(0.0);
    *hi = select(steep, splat(kOctantHi[1]), select(behind, splat(kOctantHi[2]), splat(0.0)));
    *lo = select(steep, splat(kOctantLo[1]), select(behind, splat(kOctantLo[2]), splat(0.0)));
    *sign = select(steep ^ behind, splat(-1.0), splat(1.0));
}

NK_ALWAYS_INLINE V4d copySign(V4d v, V4d y)
{
    const V4l sign = splatBits(static_cast<long long>(0x8000000000000000ULL));
    return (V4d)(((V4l)v & ~sign) | ((V4l)y & sign));
}

// roundsSafely, lane by lane: all bits set where it holds.
NK_ALWAYS_INLINE V4l roundsSafelyLanes(V4d v)
{
    const V4l bits = (V4l)v;
    const V4l below_float = bits & splatBits((1LL << 29) - 1);
    const V4l from_doubt =
        below_float - splatBits(static_cast<long long>((std::uint64_t(1) << 28) - kDoubt));
    const V4l doubtful = (from_doubt >= splatBits(0)) &
                         (from_doubt <= splatBits(static_cast<long long>(2 * kDoubt)));
    const V4l normal = absOf(v) >= splat(0x1p-126);
    return normal & ~doubtful;
}

// Up to four floats, the lanes beyond n filled with fill.
NK_ALWAYS_INLINE V4d load(const float* in, std::size_t n, float fill)
{
    V4f f;
    if (n == 4) {
        std::memcpy(&f, in, sizeof f);
    } else {
        float part[4] = {fill, fill, fill, fill};
        for (std::size_t l = 0; l < n; ++l) part[l] = in[l];
        std::memcpy(&f, part, sizeof f);
    }
    return NkConvert<V4d>(f);
}

NK_ALWAYS_INLINE void store(V4d v, std::size_t n, float* out)
{
    const V4f f = NkConvert<V4f>(v);
    if (n == 4) {
        std::memcpy(out, &f, sizeof f);
    } else {
        for (std::size_t l = 0; l < n; ++l) out[l] = f[l];
    }
}

NK_ALWAYS_INLINE bool allSet(V4l mask)
{
    return (mask[0] & mask[1] & mask[2] & mask[3]) != 0;
}

NK_ALWAYS_INLINE void sinCosLanes(const float* x, std::size_t n, float* sin_out, float* cos_out)
{
    for (std::size_t i = 0; i < n; i += 4) {
        const std::size_t m = n - i < 4 ? n - i : 4;
        V4d xd = load(x + i, m, 0.0f);
        const V4l reduced = absOf(xd) <= splat(kLargestReduced);
        xd = select(reduced, xd, splat(0.0));
        V4d s, c;
        sinCosOfReduced(xd, &s, &c);
        const V4l fast = reduced & roundsSafelyLanes(s) & roundsSafelyLanes(c);
        store(s, m, sin_out + i);
        store(c, m, cos_out + i);
        if (allSet(fast)) continue;
        for (std::size_t l = 0; l < m; ++l) {
            if (!fast[l]) NkSinCos(x[i + l], &sin_out[i + l], &cos_out[i + l]);
        }
    }
}

NK_ALWAYS_INLINE void atan2Lanes(const float* y, const float* x, std::size_t n, bool twice,
                                 float* out)
{
    for (std::size_t i = 0; i < n; i += 4) {
        const std::size_t m = n - i < 4 ? n - i : 4;
        V4d yd = load(y + i, m, 1.0f), xd = load(x + i, m, 1.0f);
        V4d ay = absOf(yd), ax = absOf(xd);
        const V4d largest = splat(0x1.fffffep127);
        const V4l finite =
            (ay > splat(0.0)) & (ax > splat(0.0)) & (ay <= largest) & (ax <= largest);
        yd = select(finite, yd, splat(1.0));
        xd = select(finite, xd, splat(1.0));
        ay = select(finite, ay, splat(1.0));
        ax = select(finite, ax, splat(1.0));
        V4d angle = atan2OfNonZero(yd, xd, ay, ax);
        if (twice) angle = 2.0 * angle;
        const V4l fast = finite & roundsSafelyLanes(angle);
        store(angle, m, out + i);
        if (allSet(fast)) continue;
        for (std::size_t l = 0; l < m; ++l) {
            if (!fast[l]) {
                out[i + l] = twice ? NkTwiceAtan2(y[i + l], x[i + l]) : NkAtan2(y[i + l], x[i + l]);
            }
        }
    }
}

void sinCosSse2(const float* x, std::size_t n, float* sin_out, float* cos_out)
{
    sinCosLanes(x, n, sin_out, cos_out);
}

NK_AVX2_TARGET void sinCosAvx2(const float* x, std::size_t n, float* sin_out, float* cos_out)
{
    sinCosLanes(x, n, sin_out, cos_out);
}

void atan2Sse2(const float* y, const float* x, std::size_t n, bool twice, float* out)
{
    atan2Lanes(y, x, n, twice, out);
}

NK_AVX2_TARGET void atan2Avx2(const float* y, const float* x, std::size_t n, bool twice, float* out)
{
    atan2Lanes(y, x, n, twice, out);
}

bool g_wide_lanes_allowed = true;

bool wideLanes()
{
    static const bool has_avx2 = NK_CPU_HAS_AVX2();
    return has_avx2 && g_wide_lanes_allowed;
}

#endif

}  // namespace

void NkSinCos(float x, float* sin_out, float* cos_out)
{
    const double xd = x;
    if (!(std::fabs(xd) <= kLargestReduced)) {
        if (std::isfinite(xd)) {
            sinCosOfLarge(x, sin_out, cos_out);
        } else {
            *sin_out = librarySin(x);
            *cos_out = libraryCos(x);
        }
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

bool NkWideLanes()
{
#if NK_HAS_LANES
    return wideLanes();
#else
    return false;
#endif
}

bool NkAllowWideLanes(bool allowed)
{
#if NK_HAS_LANES
    const bool was = g_wide_lanes_allowed;
    g_wide_lanes_allowed = allowed;
    return was;
#else
    (void)allowed;
    return false;
#endif
}

void NkSinCosN(const float* x, std::size_t n, float* sin_out, float* cos_out)
{
#if NK_HAS_LANES
    if (wideLanes()) {
        sinCosAvx2(x, n, sin_out, cos_out);
    } else {
        sinCosSse2(x, n, sin_out, cos_out);
    }
#else
    for (std::size_t i = 0; i < n; ++i) NkSinCos(x[i], &sin_out[i], &cos_out[i]);
#endif
}

namespace {

void atan2N(const float* y, const float* x, std::size_t n, bool twice, float* out)
{
#if NK_HAS_LANES
    if (wideLanes()) {
        atan2Avx2(y, x, n, twice, out);
    } else {
        atan2Sse2(y, x, n, twice, out);
    }
#else
    for (std::size_t i = 0; i < n; ++i)
        out[i] = twice ? NkTwiceAtan2(y[i], x[i]) : NkAtan2(y[i], x[i]);
#endif
}

}  // namespace

void NkAtan2N(const float* y, const float* x, std::size_t n, float* out)
{
    atan2N(y, x, n, false, out);
}

void NkTwiceAtan2N(const float* y, const float* x, std::size_t n, float* out)
{
    atan2N(y, x, n, true, out);
}
