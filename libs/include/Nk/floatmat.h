// Nk3X3FloatMat: a 3x3 single-precision matrix stored row by row, and the
// rotation-vector conversions built on it. Rotation matrices use the row
// convention: the rotation by t about x has the rows (1, 0, 0),
// (0, cos t, sin t), (0, -sin t, cos t).
#pragma once

#include <cassert>

#include "Nk/matrow.h"
#include "Nk/point.h"

class Nk3X3FloatMat
{
public:
    // Elements are left undefined.
    Nk3X3FloatMat() = default;

    constexpr Nk3X3FloatMat(float m00, float m01, float m02, float m10, float m11, float m12,
                            float m20, float m21, float m22)
        : _m{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}}
    {
    }

    float& operator()(int r, int c)
    {
        assert(r >= 0 && r <= 2 && c >= 0 && c <= 2);
        return _m[r][c];
    }

    float operator()(int r, int c) const
    {
        assert(r >= 0 && r <= 2 && c >= 0 && c <= 2);
        return _m[r][c];
    }

    NkMatRow operator[](int r)
    {
        assert(r >= 0 && r <= 2);
        return NkMatRow(_m[r]);
    }

    NkConstMatRow operator[](int r) const
    {
        assert(r >= 0 && r <= 2);
        return NkConstMatRow(_m[r]);
    }

    NkVector row(int r) const
    {
        assert(r >= 0 && r <= 2);
        return NkVector(_m[r][0], _m[r][1], _m[r][2]);
    }

    // The nine elements, row by row.
    const float (&elements() const)[3][3] { return _m; }

    // True when no element is NaN; infinite elements count as valid.
    bool isValid() const;

    // True when (row0 x row1) . row2 > 0: a rotation, not a reflection.
    // False for a singular matrix and for NaN elements.
    bool isRightHanded() const;

    // The matrix with rows and columns exchanged.
    Nk3X3FloatMat transpose() const;

    // this <- n * this.
    void preMultiply(const Nk3X3FloatMat& n);

private:
    float _m[3][3];
};

// Element (r, c) = (a(r,0) b(0,c) + a(r,1) b(1,c)) + a(r,2) b(2,c), every step
// rounded to single precision.
Nk3X3FloatMat operator*(const Nk3X3FloatMat& a, const Nk3X3FloatMat& b);

// The identity, constant-initialised so it is ready before any code runs.
extern const Nk3X3FloatMat NkIdentity3X3FloatMat;

// The rotation vector (axis times angle in radians, angle within (-pi, pi]) of
// the rotation matrix r; the zero vector for the identity. r must be
// right-handed.
NkVector NkGetRotationVector(const Nk3X3FloatMat& r);

// The last step of NkGetRotationVector: from the vector part qv of the
// quaternion, its length s and theta = NkTwiceAtan2(s, w).
NkVector NkRotationVectorOf(const NkVector& qv, float s, float theta);

// The rotation matrix of the rotation vector v; the identity for the zero vector.
Nk3X3FloatMat NkGetRotationMatrix(const NkVector& v);

// The last step of NkGetRotationMatrix: the rotation about the unit axis u by
// the angle whose sine is s and cosine c.
Nk3X3FloatMat NkRotationMatrixOfAxis(const NkVector& u, float s, float c);

// Writes to *out the rotation at fraction t of the way from a to b, about one
// fixed axis the shorter way; t = 0 gives a exactly, t = 1 gives b within
// rounding. a and b must be rotation matrices.
void NkInterpolateRotationMatrix(Nk3X3FloatMat* out, const Nk3X3FloatMat& a, const Nk3X3FloatMat& b,
                                 float t);
