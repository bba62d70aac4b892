#include "Nk/angles.h"

#include <cassert>

namespace {

// The elementary rotation about axis (1..3) by theta, in the row convention.
Nk3X3FloatMat elementary(int axis, float theta)
{
    float s, c;
    NkSinCos(theta, &s, &c);
    switch (axis) {
        case 1:
            return Nk3X3FloatMat(1.0f, 0.0f, 0.0f, 0.0f, c, s, 0.0f, -s, c);
        case 2:
            return Nk3X3FloatMat(c, 0.0f, -s, 0.0f, 1.0f, 0.0f, s, 0.0f, c);
        default:
            assert(axis == 3);
            return Nk3X3FloatMat(c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f);
    }
}

[[maybe_unused]] bool isAxis(int a)
{
    return a >= 1 && a <= 3;
}

}  // namespace

Nk3X3FloatMat NkComposeRotationMatrix(const float angles[3], const int seq[3])
{
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    Nk3X3FloatMat r = elementary(seq[0], angles[seq[0] - 1]);
    assert(r.isValid());
    for (int p = 1; p < 3; ++p) {
        const Nk3X3FloatMat e = elementary(seq[p], angles[seq[p] - 1]);
        assert(e.isValid());
        r.preMultiply(e);
        assert(r.isValid());
    }
    return r;
}

void NkGetDecomposedRotationMatrix(float angles_out[3], const int seq[3],
                                   const Nk3X3FloatMat& matrix_in)
{
    assert(seq[0] != seq[2]);
    assert(seq[0] != seq[1]);
    assert(seq[1] != seq[2]);
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    assert(matrix_in.isRightHanded());
    float by_position[3];
    StableDecomp(by_position, seq, matrix_in.elements());
    for (int p = 0; p < 3; ++p) angles_out[seq[p] - 1] = by_position[p];
}

void StableDecomp(float angles[3], const int seq[3], const float m[3][3])
{
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    const int i = seq[0] - 1, j = seq[1] - 1, k = seq[2] - 1;
    const float a = m[k][i], b = m[k][j], c = m[k][k];
    const float cy = NkSqrt(c * c + b * b);
    const float middle = NkAtan2(a, cy);
    float first, last;
    // Near +-90 degrees about the middle axis only the sum (or difference) of
    // the outer angles is well defined; take it from the better-conditioned
    // elements instead of dividing by a vanishing cosine.
    if (static_cast<double>(a) >= 0.70711) {
        const float w = NkAtan2(m[j][k] + m[i][j], m[j][j] - m[i][k]);
        first = cy == 0.0f ? w / 2.0f : NkAtan2(-b, c);
        last = w - first;
    } else if (static_cast<double>(a) <= -0.70711) {
        const float w = NkAtan2(-(m[i][j] - m[j][k]), m[i][k] + m[j][j]);
        first = cy == 0.0f ? w / 2.0f : NkAtan2(-b, c);
        last = first - w;
    } else {
        first = NkAtan2(-b, c);
        last = NkAtan2(-m[j][i], m[i][i]);
    }
    angles[0] = first;
    angles[1] = middle;
    angles[2] = last;
    // The formulas above hold for x->y, y->z and z->x; the other sequences
    // mirror them.
    if ((i + 1) % 3 != j) {
        for (int p = 0; p < 3; ++p) angles[p] = -angles[p];
    }
}
