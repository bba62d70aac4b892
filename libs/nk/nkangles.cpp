/*
 * Builds a rotation matrix from three angles and an axis order, and recovers such angles from a
 * matrix. Composing multiplies one elementary matrix per position of the sequence. Decomposing has
 * three stages: NkStableDecompArguments picks the arctangent operands and a case code, the
 * arctangents are taken, and NkStableDecompFinish needs that same code to turn them into angles.
 * NkComposeRotationMatrix and NkGetDecomposedRotationMatrix index angles by axis, the other
 * functions by position in the sequence.
 */
#include "Nk/angles.h"

#include <cassert>

namespace {

// Called only inside assertions, which NDEBUG removes, hence the attribute.
[[maybe_unused]] bool isAxis(int a)
{
    return a >= 1 && a <= 3;
}

}  // namespace

Nk3X3FloatMat NkElementaryRotation(int axis, float s, float c)
{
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

Nk3X3FloatMat NkComposeRotationMatrix(const float angles[3], const int seq[3])
{
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    float s[3], c[3];
    // With seq {3, 1, 2}, s[0] and c[0] come from angles[2].
    for (int p = 0; p < 3; ++p) NkSinCos(angles[seq[p] - 1], &s[p], &c[p]);
    return NkComposeOfSinCos(seq, s, c);
}

Nk3X3FloatMat NkComposeOfSinCos(const int seq[3], const float s[3], const float c[3])
{
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    Nk3X3FloatMat r = NkElementaryRotation(seq[0], s[0], c[0]);
    assert(r.isValid());
    for (int p = 1; p < 3; ++p) {
        const Nk3X3FloatMat e = NkElementaryRotation(seq[p], s[p], c[p]);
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
    float y[3], x[3], t[3];
    const int how = NkStableDecompArguments(seq, m, y, x);
    for (int p = 0; p < 3; ++p) t[p] = NkAtan2(y[p], x[p]);
    NkStableDecompFinish(angles, how, t);
}

using namespace NkDecompCase;

int NkStableDecompArguments(const int seq[3], const float m[3][3], float y[3], float x[3])
{
    assert(isAxis(seq[0]) && isAxis(seq[1]) && isAxis(seq[2]));
    const int i = seq[0] - 1, j = seq[1] - 1, k = seq[2] - 1;
    const float a = m[k][i], b = m[k][j], c = m[k][k];
    // For an unmirrored sequence a is the sine of the middle angle, and cy the size of its cosine.
    // As cy is not negative, the middle angle comes out within -90..90 degrees.
    const float cy = NkSqrt(c * c + b * b);
    int how = 0;
    y[0] = a;
    x[0] = cy;
    y[1] = -b;
    x[1] = c;
    // Near +-90 degrees about the middle axis only the sum (or difference) of
    // the outer angles is well defined; take it from the better-conditioned
    // elements instead of dividing by a vanishing cosine.
    if (static_cast<double>(a) >= 0.70711) {
        // Both operands carry the factor 1 + a, at least 1.7 here, so their arctangent gives first
        // + last reliably.
        how = kNearPlus;
        y[2] = m[j][k] + m[i][j];
        x[2] = m[j][j] - m[i][k];
    } else if (static_cast<double>(a) <= -0.70711) {
        how = kNearMinus;
        // Likewise with the factor 1 - a, for first - last.
        y[2] = -(m[i][j] - m[j][k]);
        x[2] = m[i][k] + m[j][j];
    } else {
        y[2] = -m[j][i];
        x[2] = m[i][i];
    }
    // A zero cy means b and c are zero, so y[1] and x[1] no longer determine the first angle.
    if (how != 0 && cy == 0.0f) how |= kLocked;
    // The formulas hold for x->y, y->z and z->x; the other sequences mirror
    // them.
    if ((i + 1) % 3 != j) how |= kMirrored;
    return how;
}

void NkStableDecompFinish(float angles[3], int how, const float atans[3])
{
    float first = atans[1], last = atans[2];
    if (how & kBranches) {
        const float w = atans[2];
        // Locked, the split is free: w = 60 degrees becomes 30 and 30 near plus, 30 and -30 near
        // minus.
        if (how & kLocked) first = w / 2.0f;
        last = (how & kBranches) == kNearPlus ? w - first : first - w;
    }
    angles[0] = first;
    angles[1] = atans[0];
    angles[2] = last;
    // Sequence 3, 2, 1 is mirrored: i = 2 gives (2 + 1) % 3 = 0, not j = 1.
    if (how & kMirrored) {
        for (int p = 0; p < 3; ++p) angles[p] = -angles[p];
    }
}
