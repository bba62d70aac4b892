/*
 * Quaternion product, and the conversion of a rotation matrix into a quaternion by way of its x, y
 * and z angles.
 */
#include "Nk/quat.h"

#include "Nk/angles.h"

NkQuaternion operator*(const NkQuaternion& a, const NkQuaternion& b)
{
    const float w = a.w * b.w - a.v.dot(b.v);
    return NkQuaternion(w, (a.v.cross(b.v) + b.v * a.w) + a.v * b.w);
}

NkQuaternion NkGetQuaternion(const Nk3X3FloatMat& r)
{
    static const int kXyz[3] = {1, 2, 3};
    float angles[3];
    NkGetDecomposedRotationMatrix(angles, kXyz, r);
    float s[3], c[3];
    for (int k = 0; k < 3; ++k) NkSinCos(angles[k] / 2.0f, &s[k], &c[k]);
    return NkQuaternionOfHalfAngles(s, c);
}

// The factors must stay in the x, y, z order of kXyz, since quaternion multiplication does not
// commute.
NkQuaternion NkQuaternionOfHalfAngles(const float s[3], const float c[3])
{
    const NkQuaternion qx(c[0], NkVector(1.0f, 0.0f, 0.0f) * s[0]);
    const NkQuaternion qy(c[1], NkVector(0.0f, 1.0f, 0.0f) * s[1]);
    const NkQuaternion qz(c[2], NkVector(0.0f, 0.0f, 1.0f) * s[2]);
    return (qx * qy) * qz;
}
