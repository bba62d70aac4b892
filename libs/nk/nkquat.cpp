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
    const float hx = angles[0] / 2.0f, hy = angles[1] / 2.0f, hz = angles[2] / 2.0f;
    float sx, cx, sy, cy, sz, cz;
    NkSinCos(hx, &sx, &cx);
    NkSinCos(hy, &sy, &cy);
    NkSinCos(hz, &sz, &cz);
    const NkQuaternion qx(cx, NkVector(1.0f, 0.0f, 0.0f) * sx);
    const NkQuaternion qy(cy, NkVector(0.0f, 1.0f, 0.0f) * sy);
    const NkQuaternion qz(cz, NkVector(0.0f, 0.0f, 1.0f) * sz);
    return (qx * qy) * qz;
}
