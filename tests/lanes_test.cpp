// The two forms of the lanes (the vector extensions where the compiler has
// them, the plain arrays always) against scalar arithmetic, on the values
// where implementations differ: NaNs of either sign with various payloads,
// quiet and signalling, infinities, zeros of both signs, subnormals, the
// extremes. Equal bits lane by lane, except where both operands are NaN:
// then either of them may come out, quieted, as in scalar code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Nk/lanes.h"
#include "Nk/math.h"
#include "support/floatbits.h"

namespace {

using vorxtest::bitsOf;
using vorxtest::fromBits;

std::uint32_t quieted(float v)
{
    return bitsOf(v) | 0x00400000u;
}

const std::vector<float>& hardValues()
{
    static const std::vector<float> values = {
        0.0f,
        -0.0f,
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        fromBits(0x007fffffu),  // the largest subnormal
        std::numeric_limits<float>::min(),
        1.0f,
        -1.0f,
        1.0f / 3.0f,
        3.1415927f,
        -90.0f,
        1e30f,
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        fromBits(0x7fc00000u),  // quiet NaNs
        fromBits(0xffc00000u),
        fromBits(0x7fc12345u),
        fromBits(0xffd54321u),
        fromBits(0x7f800001u),  // signalling NaNs
        fromBits(0xffa00000u),
    };
    return values;
}

// Every ordered pair of hard values, the first operands in a, the second in
// b, padded to a whole number of lanes.
struct Pairs
{
    std::vector<float> a, b;
};

Pairs allPairs(std::size_t lanes)
{
    Pairs p;
    for (float x : hardValues()) {
        for (float y : hardValues()) {
            p.a.push_back(x);
            p.b.push_back(y);
        }
    }
    while (p.a.size() % lanes != 0) {
        p.a.push_back(1.0f);
        p.b.push_back(2.0f);
    }
    return p;
}

template <class V, class T>
V load(const T* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
void store(T* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// The result of an operation on a and b, lane against scalar.
void expectSameArithmetic(float a, float b, float lane, float scalar, const char* op)
{
    if (std::isnan(a) && std::isnan(b)) {
        EXPECT_TRUE(bitsOf(lane) == quieted(a) || bitsOf(lane) == quieted(b))
            << std::hex << bitsOf(a) << " " << op << " " << bitsOf(b) << " gave " << bitsOf(lane);
    } else {
        EXPECT_EQ(bitsOf(lane), bitsOf(scalar))
            << std::hex << bitsOf(a) << " " << op << " " << bitsOf(b);
    }
}

template <class FI>
class Lanes : public ::testing::Test
{
};

template <class F_, class I_>
struct Form
{
    typedef F_ F;
    typedef I_ I;
};

typedef ::testing::Types<Form<NkLaneArray<float, 4>, NkLaneArray<int, 4>>,
                         Form<NkLaneArray<float, 8>, NkLaneArray<int, 8>>
#if NK_VECTOR_LANES
                         ,
                         Form<NkF4, NkI4>, Form<NkF8, NkI8>
#endif
                         >
    Forms;
TYPED_TEST_SUITE(Lanes, Forms);

TYPED_TEST(Lanes, ArithmeticGivesTheScalarBits)
{
    typedef typename TypeParam::F F;
    constexpr std::size_t n = sizeof(F) / sizeof(float);
    const Pairs p = allPairs(n);
    std::vector<float> out(p.a.size());
    const char* const names[] = {"+", "-", "*", "/", "+ scalar", "scalar -"};
    for (int op = 0; op < 6; ++op) {
        for (std::size_t j = 0; j < p.a.size(); j += n) {
            const F a = load<F>(&p.a[j]), b = load<F>(&p.b[j]);
            F r;
            switch (op) {
                case 0:
                    r = a + b;
                    break;
                case 1:
                    r = a - b;
                    break;
                case 2:
                    r = a * b;
                    break;
                case 3:
                    r = a / b;
                    break;
                case 4: {
                    // A scalar operand, the same for every lane.
                    r = a + p.b[j];
                    break;
                }
                default:
                    r = p.a[j] - b;
                    break;
            }
            store(&out[j], r);
        }
        for (std::size_t j = 0; j < p.a.size(); ++j) {
            const float a = p.a[j], b = p.b[j], first_b = p.b[j - j % n], first_a = p.a[j - j % n];
            switch (op) {
                case 0:
                    expectSameArithmetic(a, b, out[j], a + b, names[op]);
                    break;
                case 1:
                    expectSameArithmetic(a, b, out[j], a - b, names[op]);
                    break;
                case 2:
                    expectSameArithmetic(a, b, out[j], a * b, names[op]);
                    break;
                case 3:
                    expectSameArithmetic(a, b, out[j], a / b, names[op]);
                    break;
                case 4:
                    expectSameArithmetic(a, first_b, out[j], a + first_b, names[op]);
                    break;
                default:
                    expectSameArithmetic(first_a, b, out[j], first_a - b, names[op]);
                    break;
            }
        }
    }
}

// Negation flips the sign bit only, NaNs included; comparisons with NaN are
// false but for !=; a selection passes a signalling NaN unchanged.
TYPED_TEST(Lanes, NegationComparisonAndSelectionKeepEveryBit)
{
    typedef typename TypeParam::F F;
    typedef typename TypeParam::I I;
    constexpr std::size_t n = sizeof(F) / sizeof(float);
    const Pairs p = allPairs(n);
    std::vector<float> negated(p.a.size()), picked(p.a.size());
    std::vector<int> masks[6];
    for (std::vector<int>& m : masks) m.resize(p.a.size());
    for (std::size_t j = 0; j < p.a.size(); j += n) {
        const F a = load<F>(&p.a[j]), b = load<F>(&p.b[j]);
        store(&negated[j], -a);
        const I less = a < b;
        store(&masks[0][j], less);
        store(&masks[1][j], a <= b);
        store(&masks[2][j], a > b);
        store(&masks[3][j], a >= b);
        store(&masks[4][j], a == b);
        store(&masks[5][j], a != b);
        store(&picked[j], NkSelect(less, a, b));
    }
    for (std::size_t j = 0; j < p.a.size(); ++j) {
        const float a = p.a[j], b = p.b[j];
        EXPECT_EQ(bitsOf(negated[j]), bitsOf(a) ^ 0x80000000u) << std::hex << bitsOf(a);
        const bool holds[6] = {a<b, a <= b, a> b, a >= b, a == b, a != b};
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(masks[c][j], holds[c] ? -1 : 0)
                << "comparison " << c << " of " << std::hex << bitsOf(a) << " and " << bitsOf(b);
        }
        EXPECT_EQ(bitsOf(picked[j]), bitsOf(a < b ? a : b)) << std::hex << bitsOf(a);
    }
}

// float(f(double(x))) lane by lane: the square root and a conversion of
// units as the rotation code takes them, against the scalar formulas.
TYPED_TEST(Lanes, InDoubleRoundsAsTheScalarFormula)
{
    typedef typename TypeParam::F F;
    constexpr std::size_t n = sizeof(F) / sizeof(float);
    std::vector<float> x = hardValues();
    while (x.size() % n != 0) x.push_back(4.0f);
    std::vector<float> roots(x.size()), degrees(x.size());
    for (std::size_t j = 0; j < x.size(); j += n) {
        const F v = load<F>(&x[j]);
        store(&roots[j], NkInDouble(v, [](auto d) { return NkSqrtOfDoubles(d); }));
        store(&degrees[j], NkInDouble(v, [](auto d) { return d / 3.141592653589793 * 180.0; }));
    }
    for (std::size_t j = 0; j < x.size(); ++j) {
        const double d = x[j];
        EXPECT_EQ(bitsOf(roots[j]), bitsOf(NkSqrt(x[j]))) << std::hex << bitsOf(x[j]);
        EXPECT_EQ(bitsOf(degrees[j]), bitsOf(static_cast<float>(d / 3.141592653589793 * 180.0)))
            << std::hex << bitsOf(x[j]);
    }
}

}  // namespace
