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
    for (std::size_t i = 0; i < args.size(); ++i) {
        const float x = args[i];
        const float sin_plain = static_cast<float>(std::sin(double(x)));
        const float cos_plain = static_cast<float>(std::cos(double(x)));
        float s = 0.0f, c = 0.0f;
        NkSinCos(x, &s, &c);
        bool right = sameResult(s, sin_plain) && sameResult(c, cos_plain) &&
                     sameResult(NkSin(x), sin_plain) && sameResult(NkCos(x), cos_plain);
        for (std::size_t w = 0; w < batch_sin.size(); ++w) {
            right = right && sameResult(batch_sin[w][i], sin_plain) &&
                    sameResult(batch_cos[w][i], cos_plain);
        }
        if (!right && ++n_wrong <= 5) {
            ADD_FAILURE() << std::hexfloat << "x " << x << ": sin " << s << " for " << sin_plain
                          << ", cos " << c << " for " << cos_plain;
        }
    }
    EXPECT_EQ(n_wrong, 0);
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
