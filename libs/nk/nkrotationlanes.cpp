#include "Nk/rotationlanes.h"

#include <cassert>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Nk/angles.h"
#include "Nk/math.h"

using namespace NkDecompCase;

namespace {

// Four floats (or ints), one per item; comparisons give all bits set where
// they hold.
typedef float F4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

inline F4 splat(float v)
{
    return F4{v, v, v, v};
}

inline I4 splatInt(int v)
{
    return I4{v, v, v, v};
}

inline F4 load(const float* p)
{
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline I4 loadInt(const int* p)
{
    I4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, F4 v)
{
    std::memcpy(p, &v, sizeof v);
}

inline void storeInt(int* p, I4 v)
{
    std::memcpy(p, &v, sizeof v);
}

// a where mask is set, else b.
inline F4 select(I4 mask, F4 a, F4 b)
{
    return (F4)(((I4)a & mask) | ((I4)b & ~mask));
}

inline I4 select(I4 mask, I4 a, I4 b)
{
    return (a & mask) | (b & ~mask);
}

// NkSqrt lane by lane: the square root in double precision, rounded.
inline F4 sqrtOf(F4 x)
{
#if defined(__SSE2__)
    const __m128 f = (__m128)x;
    const __m128d lo = _mm_sqrt_pd(_mm_cvtps_pd(f));
    const __m128d hi = _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
    return (F4)_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
#else
    return F4{NkSqrt(x[0]), NkSqrt(x[1]), NkSqrt(x[2]), NkSqrt(x[3])};
#endif
}

// The smallest float whose double is at least v, and the largest whose double
// is at most v: comparisons of a float's double with v as float comparisons.
float floatAtLeast(double v)
{
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, HUGE_VALF) : f;
}

float floatAtMost(double v)
{
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, 0.0f) : f;
}

// A 3x3 matrix of four items, row by row.
struct M4
{
    F4 e[9];
    F4 operator()(int r, int c) const { return e[3 * r + c]; }
};

inline __attribute__((always_inline)) M4 loadMatrix(const float* m, std::size_t n, std::size_t j)
{
    M4 out;
    for (int e = 0; e < 9; ++e) out.e[e] = load(&m[std::size_t(e) * n + j]);
    return out;
}

// As operator*(Nk3X3FloatMat, Nk3X3FloatMat).
inline __attribute__((always_inline)) M4 product(const M4& a, const M4& b)
{
    M4 p;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const F4 s = a(r, 0) * b(0, c) + a(r, 1) * b(1, c);
            p.e[3 * r + c] = s + a(r, 2) * b(2, c);
        }
    }
    return p;
}

inline __attribute__((always_inline)) M4 transpose(const M4& a)
{
    M4 t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) t.e[3 * r + c] = a(c, r);
    }
    return t;
}

// As NkElementaryRotation, the axis by item.
inline __attribute__((always_inline)) M4 elementary(I4 axis, F4 s, F4 c)
{
    const I4 x = axis == splatInt(1), y = axis == splatInt(2);
    const F4 zero = splat(0.0f), one = splat(1.0f), minus_s = -s;
    M4 m;
    m.e[0] = select(x, one, c);
    m.e[1] = select(x | y, zero, s);
    m.e[2] = select(y, minus_s, zero);
    m.e[3] = select(x | y, zero, minus_s);
    m.e[4] = select(y, one, c);
    m.e[5] = select(x, s, zero);
    m.e[6] = select(y, s, zero);
    m.e[7] = select(x, minus_s, zero);
    m.e[8] = select(x | y, c, one);
    return m;
}

// NkStableDecompArguments on a matrix whose rows and columns are already in
// sequence order (element (r, c) is m[seq[r] - 1][seq[c] - 1]); mirrored
// marks the items whose sequence mirrors x->y->z.
inline __attribute__((always_inline)) void decompArguments(const M4& p, I4 mirrored, std::size_t n,
                                                           std::size_t j, float* y, float* x,
                                                           int* how)
{
    static const float near = floatAtLeast(0.70711);
    const F4 a = p(2, 0), b = p(2, 1), c = p(2, 2);
    const F4 cy = sqrtOf(c * c + b * b);
    store(&y[j], a);
    store(&x[j], cy);
    store(&y[n + j], -b);
    store(&x[n + j], c);
    const I4 plus = a >= splat(near), minus = a <= splat(-near);
    const F4 y_plus = p(1, 2) + p(0, 1), x_plus = p(1, 1) - p(0, 2);
    const F4 y_minus = -(p(0, 1) - p(1, 2)), x_minus = p(0, 2) + p(1, 1);
    const F4 y_other = -p(1, 0), x_other = p(0, 0);
    store(&y[2 * n + j], select(plus, y_plus, select(minus, y_minus, y_other)));
    store(&x[2 * n + j], select(plus, x_plus, select(minus, x_minus, x_other)));
    const I4 locked = (plus | minus) & (cy == splat(0.0f));
    storeInt(&how[j], (plus & kNearPlus) | (minus & kNearMinus) | (locked & kLocked) |
                          (mirrored & kMirrored));
}

}  // namespace

void NkComposeLanes(std::size_t n, const int* seq, const float* s, const float* c, float* rotations)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        M4 r = elementary(loadInt(&seq[j]), load(&s[j]), load(&c[j]));
        for (std::size_t p = 1; p < 3; ++p) {
            const M4 e =
                elementary(loadInt(&seq[p * n + j]), load(&s[p * n + j]), load(&c[p * n + j]));
            r = product(e, r);
        }
        for (std::size_t e = 0; e < 9; ++e) store(&rotations[e * n + j], r.e[e]);
    }
}

void NkRelativeDecompArgumentsLanes(std::size_t n, const float* to, const float* from, float* y,
                                    float* x, int* how)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        const M4 d = product(loadMatrix(to, n, j), transpose(loadMatrix(from, n, j)));
        decompArguments(d, splatInt(0), n, j, y, x, how);
    }
}

namespace {

// NkStableDecompFinish: (first, middle, last) of the four items at j.
inline __attribute__((always_inline)) void decompFinish(std::size_t n, std::size_t j,
                                                        const int* how, const float* atans,
                                                        F4 angles[3])
{
    const I4 h = loadInt(&how[j]);
    const I4 plus = (h & kBranches) == splatInt(kNearPlus);
    const I4 minus = (h & kBranches) == splatInt(kNearMinus);
    const I4 locked = (h & kLocked) != splatInt(0);
    const I4 mirrored = (h & kMirrored) != splatInt(0);
    const F4 w = load(&atans[2 * n + j]);
    const F4 first = select(locked, w / 2.0f, load(&atans[n + j]));
    angles[0] = first;
    angles[1] = load(&atans[j]);
    angles[2] = select(plus, w - first, select(minus, first - w, w));
    for (int p = 0; p < 3; ++p) angles[p] = select(mirrored, -angles[p], angles[p]);
}

}  // namespace

void NkHalfAnglesLanes(std::size_t n, const int* how, const float* atans, float* halves)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        F4 angles[3];
        decompFinish(n, j, how, atans, angles);
        for (std::size_t p = 0; p < 3; ++p) store(&halves[p * n + j], angles[p] / 2.0f);
    }
}

void NkDecompFinishLanes(std::size_t n, const int* seq, const int* how, const float* atans,
                         float* angles)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        F4 by_position[3];
        decompFinish(n, j, how, atans, by_position);
        const I4 first = loadInt(&seq[j]), middle = loadInt(&seq[n + j]);
        for (int k = 0; k < 3; ++k) {
            const F4 v = select(first == splatInt(k + 1), by_position[0],
                                select(middle == splatInt(k + 1), by_position[1], by_position[2]));
            store(&angles[std::size_t(k) * n + j], v);
        }
    }
}

void NkLerpLanes(std::size_t n, const float* a, const float* b, float f, float* out)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        const F4 t1 = load(&a[j]), t2 = load(&b[j]);
        store(&out[j], (t2 - t1) * f + t1);
    }
}

void NkRadToDegLanes(std::size_t n, const float* radians, float* degrees)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
#if defined(__SSE2__)
        const __m128 f = (__m128)load(&radians[j]);
        const __m128d pi = _mm_set1_pd(3.141592653589793), half_turn = _mm_set1_pd(180.0);
        const __m128d lo = _mm_mul_pd(_mm_div_pd(_mm_cvtps_pd(f), pi), half_turn);
        const __m128d hi = _mm_mul_pd(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), pi), half_turn);
        store(&degrees[j], (F4)_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
#else
        for (std::size_t l = 0; l < 4; ++l) {
            degrees[j + l] =
                static_cast<float>(static_cast<double>(radians[j + l]) / 3.141592653589793 * 180.0);
        }
#endif
    }
}

namespace {

struct Q4
{
    F4 w, x, y, z;
};

// As operator*(NkQuaternion, NkQuaternion).
inline __attribute__((always_inline)) Q4 product(const Q4& a, const Q4& b)
{
    const F4 w = a.w * b.w - ((a.x * b.x + a.y * b.y) + a.z * b.z);
    const F4 cx = a.y * b.z - b.y * a.z, cy = a.z * b.x - b.z * a.x, cz = a.x * b.y - b.x * a.y;
    return Q4{w, (cx + b.x * a.w) + a.x * b.w, (cy + b.y * a.w) + a.y * b.w,
              (cz + b.z * a.w) + a.z * b.w};
}

}  // namespace

void NkQuaternionLanes(std::size_t n, const float* s, const float* c, float* qv, float* length,
                       float* w)
{
    assert(n % 4 == 0);
    const F4 zero = splat(0.0f), one = splat(1.0f);
    for (std::size_t j = 0; j < n; j += 4) {
        const F4 sx = load(&s[j]), sy = load(&s[n + j]), sz = load(&s[2 * n + j]);
        const Q4 qx{load(&c[j]), one * sx, zero * sx, zero * sx};
        const Q4 qy{load(&c[n + j]), zero * sy, one * sy, zero * sy};
        const Q4 qz{load(&c[2 * n + j]), zero * sz, zero * sz, one * sz};
        const Q4 q = product(product(qx, qy), qz);
        store(&qv[j], q.x);
        store(&qv[n + j], q.y);
        store(&qv[2 * n + j], q.z);
        store(&length[j], sqrtOf((q.x * q.x + q.y * q.y) + q.z * q.z));
        store(&w[j], q.w);
    }
}

void NkRotationVectorLanes(std::size_t n, const float* qv, const float* length, const float* theta,
                           float* v)
{
    assert(n % 4 == 0);
    static const float small = floatAtMost(0.001);
    for (std::size_t j = 0; j < n; j += 4) {
        F4 t = load(&theta[j]);
        t = select(t > splat(3.1415927f), t - 6.2831855f, t);
        const F4 s = load(&length[j]);
        const I4 divide = s > splat(small);
        for (std::size_t k = 0; k < 3; ++k) {
            const F4 q = load(&qv[k * n + j]);
            store(&v[k * n + j], select(divide, (q * t) / s, q * 2.0f));
        }
    }
}

void NkScaledVectorLanes(std::size_t n, const float* step, float f, float* v, float* length)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        const F4 x = load(&step[j]) * f, y = load(&step[n + j]) * f, z = load(&step[2 * n + j]) * f;
        store(&v[j], x);
        store(&v[n + j], y);
        store(&v[2 * n + j], z);
        store(&length[j], sqrtOf((x * x + y * y) + z * z));
    }
}

void NkTurnDecompArgumentsLanes(std::size_t n, const float* v, const float* length, const float* s,
                                const float* c, const float* from, const int* seq, float* y,
                                float* x, int* how)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        const F4 theta = load(&length[j]);
        const F4 ux = load(&v[j]) / theta, uy = load(&v[n + j]) / theta,
                 uz = load(&v[2 * n + j]) / theta;
        const F4 sn = load(&s[j]), cs = load(&c[j]);
        const F4 t = 1.0f - cs;
        M4 turn{{t * ux * ux + cs, t * ux * uy + sn * uz, t * ux * uz - sn * uy,
                 t * ux * uy - sn * uz, t * uy * uy + cs, t * uy * uz + sn * ux,
                 t * ux * uz + sn * uy, t * uy * uz - sn * ux, t * uz * uz + cs}};
        const I4 rotates = theta > splat(0.0f);
        for (int e = 0; e < 9; ++e) {
            turn.e[e] = select(rotates, turn.e[e], splat(e % 4 == 0 ? 1.0f : 0.0f));
        }
        const M4 m = product(turn, loadMatrix(from, n, j));
        // Rows and columns into sequence order.
        I4 a[3];
        for (std::size_t q = 0; q < 3; ++q) a[q] = loadInt(&seq[q * n + j]) - 1;
        F4 rows[9];
        for (int r = 0; r < 3; ++r) {
            const I4 first = a[r] == splatInt(0), second = a[r] == splatInt(1);
            for (int cl = 0; cl < 3; ++cl) {
                rows[3 * r + cl] = select(first, m(0, cl), select(second, m(1, cl), m(2, cl)));
            }
        }
        M4 p;
        for (int cl = 0; cl < 3; ++cl) {
            const I4 first = a[cl] == splatInt(0), second = a[cl] == splatInt(1);
            for (int r = 0; r < 3; ++r) {
                p.e[3 * r + cl] =
                    select(first, rows[3 * r], select(second, rows[3 * r + 1], rows[3 * r + 2]));
            }
        }
        const I4 next = a[0] + 1;
        const I4 mirrored = select(next == splatInt(3), splatInt(0), next) != a[1];
        decompArguments(p, mirrored, n, j, y, x, how);
    }
}

void NkDegToRadLanes(std::size_t n, const float* degrees, float* radians)
{
    assert(n % 4 == 0);
    for (std::size_t j = 0; j < n; j += 4) {
        const F4 d = load(&degrees[j]) / 180.0f;
#if defined(__SSE2__)
        const __m128 f = (__m128)d;
        const __m128d pi = _mm_set1_pd(3.141592653589793);
        const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(f), pi);
        const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), pi);
        store(&radians[j], (F4)_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
#else
        for (std::size_t l = 0; l < 4; ++l) {
            radians[j + l] = static_cast<float>(static_cast<double>(d[l]) * 3.141592653589793);
        }
#endif
    }
}

void NkAnglesBySequenceLanes(std::size_t n, const int* seq, const float* by_axis, const int* keep,
                             float* by_position, int* kept)
{
    assert(n % 4 == 0);
    const I4 exponent = splatInt(0x7f800000);
    for (std::size_t j = 0; j < n; j += 4) {
        F4 a[3];
        I4 all = loadInt(&keep[j]);
        for (std::size_t k = 0; k < 3; ++k) {
            a[k] = load(&by_axis[k * n + j]);
            all &= ((I4)a[k] & exponent) != exponent;
        }
        storeInt(&kept[j], all);
        for (std::size_t p = 0; p < 3; ++p) {
            const I4 axis = loadInt(&seq[p * n + j]);
            const F4 v = select(axis == splatInt(1), a[0], select(axis == splatInt(2), a[1], a[2]));
            store(&by_position[p * n + j], select(all, v, splat(0.0f)));
        }
    }
}
