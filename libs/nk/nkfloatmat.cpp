/*
 * Rotation helpers on 3x3 float matrices, converting between a matrix and a rotation vector, whose
 * direction is the axis and whose length is the angle in radians. Interpolation chains them:
 * relative rotation, to vector, scaled, back to matrix.
 */
#include "Nk/floatmat.h"

#include "Nk/angles.h"
#include "Nk/quat.h"

const Nk3X3FloatMat NkIdentity3X3FloatMat(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f);

bool Nk3X3FloatMat::isValid() const
{
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Only NaN differs from itself, so infinities pass as valid.
            if (!(_m[r][c] == _m[r][c])) return false;
        }
    }
    return true;
}

bool Nk3X3FloatMat::isRightHanded() const
{
    // This triple product is the determinant: negative for a mirroring matrix, zero for a singular
    // one, and both give false.
    return row(0).cross(row(1)).dot(row(2)) > 0.0f;
}

Nk3X3FloatMat Nk3X3FloatMat::transpose() const
{
    return Nk3X3FloatMat(_m[0][0], _m[1][0], _m[2][0], _m[0][1], _m[1][1], _m[2][1], _m[0][2],
                         _m[1][2], _m[2][2]);
}

void Nk3X3FloatMat::preMultiply(const Nk3X3FloatMat& n)
{
    *this = n * *this;
}

Nk3X3FloatMat operator*(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b)
{
    const float(&x)[3][3] = a.elements();
    const float(&y)[3][3] = b.elements();
    // A separate result lets preMultiply assign over its own operand.
    Nk3X3FloatMat p;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const float s = x[r][0] * y[0][c] + x[r][1] * y[1][c];
            p(r, c) = s + x[r][2] * y[2][c];
        }
    }
    return p;
}

NkVector NkGetRotationVector(const Nk3X3FloatMat& r)
{
    const NkQuaternion q = NkGetQuaternion(r);
    const float s = q.v.length();
    return NkRotationVectorOf(q.v, s, NkTwiceAtan2(s, q.w));
}

NkVector NkRotationVectorOf(const NkVector& qv, float s, float theta)
{
    // q and -q are the same rotation; take the one that turns at most half a turn.
    if (theta > 3.1415927f) theta = theta - 6.2831855f;
    if (static_cast<double>(s) > 0.001) return (qv * theta) / s;
    // Near the identity sin(theta/2) ~ theta/2: avoids dividing by a vanishing s.
    return qv * 2.0f;
}

Nk3X3FloatMat NkGetRotationMatrix(const NkVector& v)
{
    const float theta = v.length();
    // Written negated so that a NaN length also yields the identity.
    if (!(theta > 0.0f)) return NkIdentity3X3FloatMat;
    float s, c;
    NkSinCos(theta, &s, &c);
    return NkRotationMatrixOfAxis(v / theta, s, c);
}

Nk3X3FloatMat NkRotationMatrixOfAxis(const NkVector& u, float s, float c)
{
    const float x = u.x, y = u.y, z = u.z;
    const float t = 1.0f - c;
    // Laid out for row vectors: a quarter turn about z (s = 1, c = 0) has first row (0, 1, 0),
    // taking x to y.
    return Nk3X3FloatMat(t * x * x + c, t * x * y + s * z, t * x * z - s * y,  //
                         t * x * y - s * z, t * y * y + c, t * y * z + s * x,  //
                         t * x * z + s * y, t * y * z - s * x, t * z * z + c);
}

void NkInterpolateRotationMatrix(Nk3X3FloatMat* out, const Nk3X3FloatMat& a, const Nk3X3FloatMat& b,
                                 float t)
{
    assert(out != nullptr);
    // For rotations the transpose is the inverse, so d * a = b; t = 0 gives a and t = 1 gives b,
    // up to rounding.
    const Nk3X3FloatMat d = b * a.transpose();
    const NkVector v = NkGetRotationVector(d) * t;
    *out = NkGetRotationMatrix(v) * a;
}
