/*
 * Composes and decomposes rotations, and converts them through quaternions and rotation vectors,
 * for n items at once. Component e of item j lies at index e * n + j, and the steps walk j one
 * vector at a time. Sines, cosines and arctangents are not taken here: one step writes lengths,
 * half angles or y and x arguments, and a later one reads the results back as s, c, theta or
 * atans, with the case flags travelling alongside in how. Lanes cannot branch apart, so the
 * alternatives are computed for the whole vector and NkSelect picks per lane.
 */
#include "Nk/rotationlanes.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "Nk/angles.h"
#include "Nk/lanes.h"
#include "Nk/math.h"

using namespace NkDecompCase;

namespace {

// Every function below is a template over a pair of lane types, floats and
// ints (Nk/lanes.h), built with four lanes everywhere and with eight for AVX2
// where the compiler and processor have it.

template <class V>
NK_ALWAYS_INLINE V load(const void* p)
{
    // Copying through memcpy lets p have any alignment, but sizeof(V) bytes are read, so a whole
    // vector must be there.
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
NK_ALWAYS_INLINE void store(void* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// NkSqrt lane by lane.
template <class F>
NK_ALWAYS_INLINE F sqrtOf(F x)
{
    // The root is taken in double precision and comes back as F.
    return NkInDouble(x, [](auto d) { return NkSqrtOfDoubles(d); });
}

// The smallest float whose double is at least v, and the largest whose double
// is at most v: comparisons of a float's double with v as float comparisons.
float floatAtLeast(double v)
{
    // The cast rounds to nearest and may land below v. 0.70711 is about 11863337.2 / 2^24, so the
    // cast gives 11863337 / 2^24 and the step up gives 11863338 / 2^24.
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, HUGE_VALF) : f;
}

// Expects a positive v, because the step goes toward zero. The float nearest 0.001 is about
// 0.00100000005, which is above it, so the result is the next one down, about 0.00099999993.
float floatAtMost(double v)
{
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, 0.0f) : f;
}

// A 3x3 matrix of items, row by row.
template <class F>
struct M
{
    F e[9];
    NK_ALWAYS_INLINE F operator()(int r, int c) const { return e[3 * r + c]; }
};

// The nine elements of one item are n floats apart, so each load gathers the same element of
// neighbouring items.
template <class F>
NK_ALWAYS_INLINE M<F> loadMatrix(const float* m, std::size_t n, std::size_t j)
{
    M<F> out;
    for (std::size_t e = 0; e < 9; ++e) out.e[e] = load<F>(&m[e * n + j]);
    return out;
}

// As operator*(Nk3X3FloatMat, Nk3X3FloatMat).
template <class F>
NK_ALWAYS_INLINE M<F> product(const M<F>& a, const M<F>& b)
{
    M<F> p;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The grouping of this sum is part of the result: float addition is not associative,
            // and another order could change the last bit.
            const F s = a(r, 0) * b(0, c) + a(r, 1) * b(1, c);
            p.e[3 * r + c] = s + a(r, 2) * b(2, c);
        }
    }
    return p;
}

// For a rotation matrix the transpose is the inverse, which is how relativeDecompArguments undoes
// a rotation.
template <class F>
NK_ALWAYS_INLINE M<F> transpose(const M<F>& a)
{
    M<F> t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) t.e[3 * r + c] = a(c, r);
    }
    return t;
}

// As NkElementaryRotation, the axis by item.
template <class F, class I>
NK_ALWAYS_INLINE M<F> elementary(I axis, F s, F c)
{
    // Comparisons give all-ones or zero masks per lane. Axis 1 yields the rows (1, 0, 0), (0, c,
    // s), (0, -s, c), axis 2 yields (c, 0, -s), (0, 1, 0), (s, 0, c), and any other value is
    // treated as axis 3.
    const I x = axis == 1, y = axis == 2;
    const F zero = F{} + 0.0f, one = F{} + 1.0f, minus_s = -s;
    M<F> m;
    m.e[0] = NkSelect(x, one, c);
    m.e[1] = NkSelect(x | y, zero, s);
    m.e[2] = NkSelect(y, minus_s, zero);
    m.e[3] = NkSelect(x | y, zero, minus_s);
    m.e[4] = NkSelect(y, one, c);
    m.e[5] = NkSelect(x, s, zero);
    m.e[6] = NkSelect(y, s, zero);
    m.e[7] = NkSelect(x, minus_s, zero);
    m.e[8] = NkSelect(x | y, c, one);
    return m;
}

// NkStableDecompArguments on a matrix whose rows and columns are already in
// sequence order (element (r, c) is m[seq[r] - 1][seq[c] - 1]); mirrored
// marks the items whose sequence mirrors x->y->z.
template <class F, class I>
NK_ALWAYS_INLINE void decompArguments(const M<F>& p, I mirrored, std::size_t n, std::size_t j,
                                      float* y, float* x, int* how)
{
    // Rounded up so that a >= near holds exactly when the double of a is at least 0.70711, roughly
    // the sine of 45 degrees.
    static const float near = floatAtLeast(0.70711);
    // For a product last * middle * first, a is the sine of the middle angle, while -b and c are
    // the sine and cosine of the first angle, both scaled by the cosine of the middle one. That
    // gives the first two arctangents directly.
    const F a = p(2, 0), b = p(2, 1), c = p(2, 2);
    const F cy = sqrtOf(c * c + b * b);
    store(&y[j], a);
    store(&x[j], cy);
    store(&y[n + j], -b);
    store(&x[n + j], c);
    const I plus = a >= near, minus = a <= -near;
    // Near a = 1 these sums are (1 + a) times the sine and cosine of first + last. Near a = -1 the
    // next pair is (1 - a) times those of first - last. Both stay well away from zero there,
    // whereas the ordinary pair for the last angle shrinks with the cosine of the middle angle.
    const F y_plus = p(1, 2) + p(0, 1), x_plus = p(1, 1) - p(0, 2);
    const F y_minus = -(p(0, 1) - p(1, 2)), x_minus = p(0, 2) + p(1, 1);
    const F y_other = -p(1, 0), x_other = p(0, 0);
    store(&y[2 * n + j], NkSelect(plus, y_plus, NkSelect(minus, y_minus, y_other)));
    store(&x[2 * n + j], NkSelect(plus, x_plus, NkSelect(minus, x_minus, x_other)));
    // With a zero cosine only the sum or difference of the outer angles is determined, so
    // decompFinish has to choose how to split it.
    const I locked = (plus | minus) & (cy == 0.0f);
    store(&how[j],
          (plus & kNearPlus) | (minus & kNearMinus) | (locked & kLocked) | (mirrored & kMirrored));
}

// NkStableDecompFinish: (first, middle, last) of the items at j.
template <class F, class I>
NK_ALWAYS_INLINE void decompFinish(std::size_t n, std::size_t j, const int* how, const float* atans,
                                   F angles[3])
{
    const I h = load<I>(&how[j]);
    const I plus = (h & kBranches) == kNearPlus;
    const I minus = (h & kBranches) == kNearMinus;
    const I locked = (h & kLocked) != 0;
    const I mirrored = (h & kMirrored) != 0;
    // The third arctangent is the last angle itself in the ordinary case, first + last near plus,
    // and first - last near minus.
    const F w = load<F>(&atans[2 * n + j]);
    // A locked item shares the angle evenly: w = 1.0 gives first 0.5, and then last is 0.5 near
    // plus or -0.5 near minus.
    const F first = NkSelect(locked, w / 2.0f, load<F>(&atans[n + j]));
    angles[0] = first;
    angles[1] = load<F>(&atans[j]);
    angles[2] = NkSelect(plus, w - first, NkSelect(minus, first - w, w));
    // Reordering the axes by a mirrored sequence reverses the sense of every turn, so the angles
    // change sign to compensate.
    for (int p = 0; p < 3; ++p) angles[p] = NkSelect(mirrored, -angles[p], angles[p]);
}

template <class F>
struct Q
{
    F w, x, y, z;
};

// As operator*(NkQuaternion, NkQuaternion).
template <class F>
NK_ALWAYS_INLINE Q<F> product(const Q<F>& a, const Q<F>& b)
{
    // The scalar part takes the dot product away; the vector part below is the cross product plus
    // each vector scaled by the other's w.
    const F w = a.w * b.w - ((a.x * b.x + a.y * b.y) + a.z * b.z);
    const F cx = a.y * b.z - b.y * a.z, cy = a.z * b.x - b.z * a.x, cz = a.x * b.y - b.x * a.y;
    return Q<F>{w, (cx + b.x * a.w) + a.x * b.w, (cy + b.y * a.w) + a.y * b.w,
                (cz + b.z * a.w) + a.z * b.w};
}

// ------------------------------------------------------------ the steps

template <class F, class I>
NK_ALWAYS_INLINE void compose(std::size_t n, const int* seq, const float* s, const float* c,
                              float* rotations)
{
    // The step is the number of four-byte lanes in F, 4 or 8. No remainder loop follows, so n must
    // be a multiple of it.
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        M<F> r = elementary(load<I>(&seq[j]), load<F>(&s[j]), load<F>(&c[j]));
        for (std::size_t p = 1; p < 3; ++p) {
            const M<F> e = elementary(load<I>(&seq[p * n + j]), load<F>(&s[p * n + j]),
                                      load<F>(&c[p * n + j]));
            // Later positions multiply from the left, so the rotation at position 0 acts first.
            // decompArguments relies on this same order.
            r = product(e, r);
        }
        for (std::size_t e = 0; e < 9; ++e) store(&rotations[e * n + j], r.e[e]);
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void relativeDecompArguments(std::size_t n, const float* to, const float* from,
                                              float* y, float* x, int* how)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        // This is the rotation that leads from one orientation to the other: d times from gives
        // to.
        const M<F> d = product(loadMatrix<F>(to, n, j), transpose(loadMatrix<F>(from, n, j)));
        // The sequence here is plain x, y, z, so d needs no reordering and no lane is mirrored.
        decompArguments(d, I{}, n, j, y, x, how);
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void halfAngles(std::size_t n, const int* how, const float* atans, float* halves)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        F angles[3];
        decompFinish<F, I>(n, j, how, atans, angles);
        // The sines and cosines of these halves, in x, y, z order, are what quaternions takes.
        for (std::size_t p = 0; p < 3; ++p) store(&halves[p * n + j], angles[p] / 2.0f);
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void quaternions(std::size_t n, const float* s, const float* c, float* qv,
                                  float* length, float* w)
{
    const F zero = F{} + 0.0f, one = F{} + 1.0f;
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        const F sx = load<F>(&s[j]), sy = load<F>(&s[n + j]), sz = load<F>(&s[2 * n + j]);
        // The multiplications by one and zero are not idle: they carry signed zeros and NaN
        // through as scaling a unit vector does. For sx = -0.5, zero * sx is -0.0.
        const Q<F> qx{load<F>(&c[j]), one * sx, zero * sx, zero * sx};
        const Q<F> qy{load<F>(&c[n + j]), zero * sy, one * sy, zero * sy};
        const Q<F> qz{load<F>(&c[2 * n + j]), zero * sz, zero * sz, one * sz};
        const Q<F> q = product(product(qx, qy), qz);
        store(&qv[j], q.x);
        store(&qv[n + j], q.y);
        store(&qv[2 * n + j], q.z);
        // For a unit quaternion this length is the size of the sine of half the angle, and w is
        // the cosine.
        store(&length[j], sqrtOf((q.x * q.x + q.y * q.y) + q.z * q.z));
        store(&w[j], q.w);
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void rotationVectors(std::size_t n, const float* qv, const float* length,
                                      const float* theta, float* v)
{
    // Rounded down so that s > small holds exactly when the double of s exceeds 0.001.
    static const float small = floatAtMost(0.001);
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        F t = load<F>(&theta[j]);
        // Turns beyond half a circle go the shorter way round: 4.0 becomes about -2.283.
        t = NkSelect(t > 3.1415927f, t - 6.2831855f, t);
        const F s = load<F>(&length[j]);
        const I divide = s > small;
        for (std::size_t k = 0; k < 3; ++k) {
            const F q = load<F>(&qv[k * n + j]);
            // Dividing by the length makes q a unit axis, which t then scales to the angle. For a
            // small angle the sine of the half is nearly the half itself, so q * 2 serves and a
            // zero length never decides the result.
            store(&v[k * n + j], NkSelect(divide, (q * t) / s, q * 2.0f));
        }
    }
}

// Takes the fraction f of a rotation vector. The length written is the angle still to be turned,
// and its sine and cosine go to turnDecompArguments.
template <class F, class I>
NK_ALWAYS_INLINE void scaledVectors(std::size_t n, const float* step, float f, float* v,
                                    float* length)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        const F x = load<F>(&step[j]) * f, y = load<F>(&step[n + j]) * f,
                z = load<F>(&step[2 * n + j]) * f;
        store(&v[j], x);
        store(&v[n + j], y);
        store(&v[2 * n + j], z);
        store(&length[j], sqrtOf((x * x + y * y) + z * z));
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void turnDecompArguments(std::size_t n, const float* v, const float* length,
                                          const float* s, const float* c, const float* from,
                                          const int* seq, float* y, float* x, int* how)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        const F theta = load<F>(&length[j]);
        // A zero theta makes these quotients NaN; the selection below replaces the whole matrix
        // for such lanes.
        const F ux = load<F>(&v[j]) / theta, uy = load<F>(&v[n + j]) / theta,
                uz = load<F>(&v[2 * n + j]) / theta;
        const F sn = load<F>(&s[j]), cs = load<F>(&c[j]);
        const F t = 1.0f - cs;
        // Axis and angle to matrix, in the sign convention of elementary: the axis (1, 0, 0) gives
        // the rows (1, 0, 0), (0, cs, sn), (0, -sn, cs).
        M<F> turn{{t * ux * ux + cs, t * ux * uy + sn * uz, t * ux * uz - sn * uy,
                   t * ux * uy - sn * uz, t * uy * uy + cs, t * uy * uz + sn * ux,
                   t * ux * uz + sn * uy, t * uy * uz - sn * ux, t * uz * uz + cs}};
        // False for a NaN theta as well as for zero, so both get the identity; e % 4 == 0 picks
        // the diagonal elements 0, 4 and 8.
        const I rotates = theta > 0.0f;
        for (int e = 0; e < 9; ++e) {
            turn.e[e] = NkSelect(rotates, turn.e[e], F{} + (e % 4 == 0 ? 1.0f : 0.0f));
        }
        // The turn stands on the left, so it acts after the starting orientation.
        const M<F> m = product(turn, loadMatrix<F>(from, n, j));
        // Rows and columns into sequence order.
        I a[3];
        for (std::size_t q = 0; q < 3; ++q) a[q] = load<I>(&seq[q * n + j]) - 1;
        // Rows are picked first and columns second, because the sequence may differ from lane to
        // lane. For the sequence 3, 2, 1 element (2, 0) of p comes out as m(0, 2).
        F rows[9];
        for (int r = 0; r < 3; ++r) {
            const I first = a[r] == 0, second = a[r] == 1;
            for (int cl = 0; cl < 3; ++cl) {
                rows[3 * r + cl] = NkSelect(first, m(0, cl), NkSelect(second, m(1, cl), m(2, cl)));
            }
        }
        M<F> p;
        for (int cl = 0; cl < 3; ++cl) {
            const I first = a[cl] == 0, second = a[cl] == 1;
            for (int r = 0; r < 3; ++r) {
                p.e[3 * r + cl] = NkSelect(first, rows[3 * r],
                                           NkSelect(second, rows[3 * r + 1], rows[3 * r + 2]));
            }
        }
        // A sequence is unmirrored when its second axis follows its first in the cycle x, y, z, x.
        // For 2, 3, 1 next is 2 and a[1] is 2, so it is not mirrored; for 3, 2, 1 next wraps to 0
        // but a[1] is 1, so it is.
        const I next = a[0] + 1;
        const I mirrored = NkSelect(next == 3, I{}, next) != a[1];
        decompArguments(p, mirrored, n, j, y, x, how);
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void decompFinishBySequence(std::size_t n, const int* seq, const int* how,
                                             const float* atans, float* angles)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        F by_position[3];
        decompFinish<F, I>(n, j, how, atans, by_position);
        // The output is ordered by axis, not by position. For the sequence 3, 1, 2 axis 1 receives
        // the middle angle, axis 2 the last and axis 3 the first.
        const I first = load<I>(&seq[j]), middle = load<I>(&seq[n + j]);
        for (int k = 0; k < 3; ++k) {
            const F v = NkSelect(first == k + 1, by_position[0],
                                 NkSelect(middle == k + 1, by_position[1], by_position[2]));
            store(&angles[std::size_t(k) * n + j], v);
        }
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void lerp(std::size_t n, const float* a, const float* b, float f, float* out)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        const F t1 = load<F>(&a[j]), t2 = load<F>(&b[j]);
        // Where both are NaN the add may return either, as the compiler
        // orders its operands: the newer one it is, quieted, in every build.
        const I bits = NkBitCast<I>(t2);
        // With the sign bit cleared, infinity is exactly 0x7f800000 and anything above it is NaN.
        // Setting 0x00400000 makes the NaN quiet and keeps its other bits.
        const I nan = (bits & 0x7fffffff) > 0x7f800000;
        store(&out[j], NkSelect(nan, NkBitCast<F>(bits | 0x00400000), (t2 - t1) * f + t1));
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void radToDeg(std::size_t n, const float* radians, float* degrees)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        const F r = load<F>(&radians[j]);
        // Both operations run in double, so rounding to float happens once, at the end.
        store(&degrees[j], NkInDouble(r, [](auto d) { return d / 3.141592653589793 * 180.0; }));
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void degToRad(std::size_t n, const float* degrees, float* radians)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        // Here the division is done in float and only the product with pi in double, so moving the
        // division into the lambda could change results.
        const F d = load<F>(&degrees[j]) / 180.0f;
        store(&radians[j], NkInDouble(d, [](auto e) { return e * 3.141592653589793; }));
    }
}

template <class F, class I>
NK_ALWAYS_INLINE void anglesBySequence(std::size_t n, const int* seq, const float* by_axis,
                                       const int* keep, float* by_position, int* kept)
{
    for (std::size_t j = 0; j < n; j += sizeof(F) / 4) {
        F a[3];
        // keep is a lane mask. It survives into kept only where all three angles are finite, since
        // an exponent of all ones means infinity or NaN.
        I all = load<I>(&keep[j]);
        for (std::size_t k = 0; k < 3; ++k) {
            a[k] = load<F>(&by_axis[k * n + j]);
            all &= (NkBitCast<I>(a[k]) & 0x7f800000) != 0x7f800000;
        }
        store(&kept[j], all);
        for (std::size_t p = 0; p < 3; ++p) {
            const I axis = load<I>(&seq[p * n + j]);
            // The reverse of the mapping in decompFinishBySequence: for the sequence 3, 1, 2
            // position 0 takes a[2]. Rejected items get zeros, so no NaN or infinity reaches the
            // later steps.
            const F v = NkSelect(axis == 1, a[0], NkSelect(axis == 2, a[1], a[2]));
            store(&by_position[p * n + j], NkSelect(all, v, F{}));
        }
    }
}

}  // namespace

// Each step: its four-lane build, its eight-lane build for AVX2, and the
// public function choosing between them as the elementary functions do.
// PARAMS and ARGS are the parenthesised parameter and argument lists.
#if NK_WIDE_LANES
#define NK_STEP(public_name, name, PARAMS, ARGS) \
    namespace {                                  \
    NK_AVX2_TARGET void name##Wide PARAMS        \
    {                                            \
        name<NkF8, NkI8> ARGS;                   \
    }                                            \
    }                                            \
    void public_name PARAMS                      \
    {                                            \
        assert(n % 8 == 0);                      \
        if (NkWideLanes()) {                     \
            name##Wide ARGS;                     \
        } else {                                 \
            name<NkF4, NkI4> ARGS;               \
        }                                        \
    }
#else
// The four-lane build also demands a multiple of 8, so callers pad alike for both: 5 items need
// arrays laid out for n = 8.
#define NK_STEP(public_name, name, PARAMS, ARGS) \
    void public_name PARAMS                      \
    {                                            \
        assert(n % 8 == 0);                      \
        name<NkF4, NkI4> ARGS;                   \
    }
#endif

// Going from one orientation toward another runs relative arguments, half angles, quaternions,
// rotation vectors, scaled vectors, turn arguments and finish, with the elementary functions
// evaluated in between.
NK_STEP(NkComposeLanes, compose,
        (std::size_t n, const int* seq, const float* s, const float* c, float* rotations),
        (n, seq, s, c, rotations))
NK_STEP(NkRelativeDecompArgumentsLanes, relativeDecompArguments,
        (std::size_t n, const float* to, const float* from, float* y, float* x, int* how),
        (n, to, from, y, x, how))
NK_STEP(NkHalfAnglesLanes, halfAngles,
        (std::size_t n, const int* how, const float* atans, float* halves), (n, how, atans, halves))
NK_STEP(NkQuaternionLanes, quaternions,
        (std::size_t n, const float* s, const float* c, float* qv, float* length, float* w),
        (n, s, c, qv, length, w))
NK_STEP(NkRotationVectorLanes, rotationVectors,
        (std::size_t n, const float* qv, const float* length, const float* theta, float* v),
        (n, qv, length, theta, v))
NK_STEP(NkScaledVectorLanes, scaledVectors,
        (std::size_t n, const float* step, float f, float* v, float* length),
        (n, step, f, v, length))
NK_STEP(NkTurnDecompArgumentsLanes, turnDecompArguments,
        (std::size_t n, const float* v, const float* length, const float* s, const float* c,
         const float* from, const int* seq, float* y, float* x, int* how),
        (n, v, length, s, c, from, seq, y, x, how))
NK_STEP(NkDecompFinishLanes, decompFinishBySequence,
        (std::size_t n, const int* seq, const int* how, const float* atans, float* angles),
        (n, seq, how, atans, angles))
NK_STEP(NkLerpLanes, lerp, (std::size_t n, const float* a, const float* b, float f, float* out),
        (n, a, b, f, out))
NK_STEP(NkRadToDegLanes, radToDeg, (std::size_t n, const float* radians, float* degrees),
        (n, radians, degrees))
NK_STEP(NkDegToRadLanes, degToRad, (std::size_t n, const float* degrees, float* radians),
        (n, degrees, radians))
NK_STEP(NkAnglesBySequenceLanes, anglesBySequence,
        (std::size_t n, const int* seq, const float* by_axis, const int* keep, float* by_position,
         int* kept),
        (n, seq, by_axis, keep, by_position, kept))
