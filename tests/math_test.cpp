// The scalar mathematics of the rotation code, and the same functions over
// many arguments at once in either lane width, against the plain formulas they
// must reproduce bit for bit: float(std::sin(double(x))) and so on. Sampled
// over the whole range of floats, densely where rounding is hardest (near the
// zeros of sin and cos, the octant boundaries of atan2) and at the edges of
// the fast paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Nk/math.h"

namespace {

std::uint32_t bitsOf(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Bit for bit, but any NaN for a NaN: C libraries differ in the sign of the
// NaN they return for sin and cos of an infinity (glibc, msvcrt), and which
// one a program gets can depend on how it was compiled.
bool sameResult(float a, float b)
{
    return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

float floatOf(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The arguments for sin and cos: floats spread over every exponent, the
// neighbours of multiples of pi/2 up to the end of the fast path and beyond,
// and the special values.
std::vector<float> sinCosArguments()
{
    std::vector<float> args;
    for (std::uint64_t b = 0; b <= 0xffffffffu; b += 1021)
        args.push_back(floatOf(std::uint32_t(b)));
    for (int k = 0; k <= 700; ++k) {
        const float x = static_cast<float>(k * (M_PI / 2));
        std::uint32_t b = bitsOf(x);
        for (std::uint32_t d = 0; d < 40; ++d) {
            args.push_back(floatOf(b + d));
            args.push_back(-floatOf(b + d));
            if (b >= d) args.push_back(floatOf(b - d));
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, 1024.0f, -1024.0f, std::nextafter(1024.0f, inf),
                    std::nextafter(1024.0f, 0.0f), std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), inf, -inf,
                    std::numeric_limits<float>::quiet_NaN(), 1e-12f, 2.4414062e-4f}) {
        args.push_back(x);
    }
    return args;
}

// FNV-1a over the bits of results, in order.
constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325u;
std::uint64_t digest(std::uint64_t h, float v)
{
    const std::uint32_t bits = bitsOf(v);
    for (int shift = 0; shift < 32; shift += 8) {
        h = (h ^ ((bits >> shift) & 0xffu)) * 0x100000001b3u;
    }
    return h;
}

// The digest of glibc's sin and cos, in turn, of the finite arguments of
// sinCosArguments beyond 1024, in their order.
constexpr std::uint64_t kLargeDigest = 0xfa379503becdd671u;

// The first few of those arguments where NkSinCos differs from the C library.
std::string firstDifferences(const std::vector<float>& args)
{
    std::ostringstream out;
    int n = 0;
    for (float x : args) {
        if (!std::isfinite(x) || std::fabs(x) <= 1024.0f) continue;
        float s = 0.0f, c = 0.0f;
        NkSinCos(x, &s, &c);
        const float sin_plain = static_cast<float>(std::sin(double(x)));
        const float cos_plain = static_cast<float>(std::cos(double(x)));
        if (bitsOf(s) == bitsOf(sin_plain) && bitsOf(c) == bitsOf(cos_plain)) continue;
        out << std::hexfloat << "\n  x " << x << ": sin " << s << ", its " << sin_plain << "; cos "
            << c << ", its " << cos_plain;
        if (++n == 5) break;
    }
    return n == 0 ? std::string(" none") : out.str();
}

// The lane widths of the functions over many arguments, tried in turn.
const bool kWideLanes[] = {false, true};

// Runs of arguments of every length up to 9 at every offset, so that every
// lane of a full group and of a last, partial one meets each argument.
template <class Batch>
void inRuns(std::size_t n, Batch batch)
{
    std::size_t at = 0;
    for (std::size_t len = 1; at < n; len = len % 9 + 1) {
        const std::size_t m = std::min(len, n - at);
        batch(at, m);
        at += m;
    }
}

TEST(Math, SinAndCosAreThePlainFormulas)
{
    const std::vector<float> args = sinCosArguments();
    std::vector<std::vector<float>> batch_sin, batch_cos;
    for (bool wide : kWideLanes) {
        const bool was = NkAllowWideLanes(wide);
        std::vector<float> s(args.size()), c(args.size());
        inRuns(args.size(),
               [&](std::size_t at, std::size_t m) { NkSinCosN(&args[at], m, &s[at], &c[at]); });
        batch_sin.push_back(s);
        batch_cos.push_back(c);
        NkAllowWideLanes(was);
    }
    long n_wrong = 0;
    std::uint64_t large_digest = kDigestStart;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const float x = args[i];
        const float sin_plain = static_cast<float>(std::sin(double(x)));
        const float cos_plain = static_cast<float>(std::cos(double(x)));
        float s = 0.0f, c = 0.0f;
        NkSinCos(x, &s, &c);
        // Beyond 1024 the C libraries differ (mingw-w64's from 2^32 on): the
        // results there must be glibc's on every platform, kept as a digest.
        const bool large = std::isfinite(x) && std::fabs(x) > 1024.0f;
        if (large) large_digest = digest(digest(large_digest, s), c);
        bool right = (large || (sameResult(s, sin_plain) && sameResult(c, cos_plain))) &&
                     sameResult(NkSin(x), s) && sameResult(NkCos(x), c);
        for (std::size_t w = 0; w < batch_sin.size(); ++w) {
            right = right && sameResult(batch_sin[w][i], s) && sameResult(batch_cos[w][i], c);
        }
        if (!right && ++n_wrong <= 5) {
            ADD_FAILURE() << std::hexfloat << "x " << x << ": sin " << s << " for " << sin_plain
                          << ", cos " << c << " for " << cos_plain;
        }
    }
    EXPECT_EQ(n_wrong, 0);
    // glibc's results for the arguments beyond 1024, where it is the
    // platform; elsewhere what differs from the C library is no proof.
    EXPECT_EQ(large_digest, kLargeDigest) << "arguments beyond 1024, where our results differ "
                                             "from the C library's (glibc's are the ones due):"
                                          << firstDifferences(args);
}

struct HugeCase
{
    float x;
    std::uint32_t sin_bits, cos_bits;
};

// Huge angles as a sampler meets them in garbage input: the same bits on
// every platform, glibc's (the double-double path decides the last four).
TEST(Math, SinAndCosOfHugeAnglesAreTheSameEverywhere)
{
    const HugeCase cases[] = {
        {0x1.004p+10f, 0x3f3ec3b0u, 0x3f2ab809u},
        {-0x1.771p+10f, 0x3f7d834au, 0x3e0e64a6u},
        {0x1p+24f, 0xbf47917cu, 0x3f2056b4u},
        {0x1p+32f, 0xbeec8981u, 0xbf630b05u},
        {0x1.2a05f2p+33f, 0xbef99a64u, 0x3f5f84c5u},
        {-0x1.8de768p+51f, 0xbe4a3fdbu, 0x3f7af502u},
        {0x1.5af1d8p+66f, 0x3f281569u, 0x3f411723u},
        {0x1.93e594p+99f, 0xbf4a89b0u, 0xbf1c9222u},   // 1e30
        {-0x1.93e594p+99f, 0x3f4a89b0u, 0xbf1c9222u},  // -1e30
        {0x1.6c6cbcp+123f, 0x3f4111afu, 0xbf281bacu},
        {0x1.fffffep+127f, 0xbf0599b3u, 0x3f5a5f96u},  // the largest float
        {-0x1.fffffep+127f, 0x3f0599b3u, 0x3f5a5f96u},
        {0x1.921fb6p+30f, 0x3e408761u, 0xbf7b6f39u},
        {0x1.eaa1bp+24f, 0x3f3e080du, 0x3f2b88cfu},
        {0x1.2896b6p+28f, 0x3f33f1dcu, 0x3f36166au},
        {0x1.e72f94p+34f, 0x3f7b3b41u, 0x3e44b934u},
        {0x1.a98a14p+43f, 0x3f62bcccu, 0xbeedb4e4u},
    };
    for (const HugeCase& c : cases) {
        float s = 0.0f, co = 0.0f;
        NkSinCos(c.x, &s, &co);
        EXPECT_EQ(bitsOf(s), c.sin_bits) << std::hexfloat << c.x;
        EXPECT_EQ(bitsOf(co), c.cos_bits) << std::hexfloat << c.x;
    }
}

struct Atan2Case
{
    float y, x;
};

// Pairs for atan2: random bit patterns, pairs within [-1, 1] as rotation
// matrices hold them, ratios near the octant boundary 1 and near the table's
// breakpoints (2k+1)/16, extreme ratios, zeros, infinities and NaN.
std::vector<Atan2Case> atan2Arguments()
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> ulps(-64, 64);
    std::vector<Atan2Case> args;
    for (int i = 0; i < 300000; ++i) {
        args.push_back({floatOf(std::uint32_t(rng())), floatOf(std::uint32_t(rng()))});
        const float y = unit(rng), x = unit(rng);
        args.push_back({y, x});
        args.push_back({y, floatOf(bitsOf(y) + std::uint32_t(ulps(rng)))});
        args.push_back({y, -y * (1.0f + float(ulps(rng)) * 1e-7f)});
        const int k = i % 8;
        args.push_back({x * float(2 * k + 1) / 16.0f * (1.0f + float(ulps(rng)) * 6e-8f), x});
        args.push_back({x * 1e-30f, y});
        args.push_back({x, y * 1e-30f});
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    for (float y : {0.0f, -0.0f, 1.0f, -1.0f, tiny, -tiny, big, -big, inf, -inf, nan}) {
        for (float x : {0.0f, -0.0f, 1.0f, -1.0f, tiny, -tiny, big, -big, inf, -inf, nan}) {
            args.push_back({y, x});
        }
    }
    return args;
}

TEST(Math, Atan2IsThePlainFormula)
{
    const std::vector<Atan2Case> args = atan2Arguments();
    std::vector<float> ys, xs;
    for (const Atan2Case& c : args) {
        ys.push_back(c.y);
        xs.push_back(c.x);
    }
    std::vector<std::vector<float>> batch_once, batch_twice;
    for (bool wide : kWideLanes) {
        const bool was = NkAllowWideLanes(wide);
        std::vector<float> once(args.size()), twice(args.size());
        inRuns(args.size(), [&](std::size_t at, std::size_t m) {
            NkAtan2N(&ys[at], &xs[at], m, &once[at]);
            NkTwiceAtan2N(&ys[at], &xs[at], m, &twice[at]);
        });
        batch_once.push_back(once);
        batch_twice.push_back(twice);
        NkAllowWideLanes(was);
    }
    long n_wrong = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Atan2Case& c = args[i];
        const double plain = std::atan2(double(c.y), double(c.x));
        const float once = NkAtan2(c.y, c.x), twice = NkTwiceAtan2(c.y, c.x);
        bool right = bitsOf(once) == bitsOf(static_cast<float>(plain)) &&
                     bitsOf(twice) == bitsOf(static_cast<float>(2.0 * plain));
        for (std::size_t w = 0; w < batch_once.size(); ++w) {
            right = right && bitsOf(batch_once[w][i]) == bitsOf(static_cast<float>(plain)) &&
                    bitsOf(batch_twice[w][i]) == bitsOf(static_cast<float>(2.0 * plain));
        }
        if (!right && ++n_wrong <= 5) {
            ADD_FAILURE() << std::hexfloat << "atan2(" << c.y << ", " << c.x << "): " << once
                          << " for " << static_cast<float>(plain) << ", twice " << twice;
        }
    }
    EXPECT_EQ(n_wrong, 0);
}

}  // namespace
