// NkQuaternion: scalar part w, then the vector part. The unit quaternion
// (cos(t/2), sin(t/2) u) stands for the rotation by t about the unit axis u.
#pragma once

#include "Nk/floatmat.h"
#include "Nk/point.h"

struct NkQuaternion
{
    float w;  // left undefined by default construction
    NkVector v;

    NkQuaternion() {}
    NkQuaternion(float w_in, const NkVector& v_in) : w(w_in), v(v_in) {}
};

// The Hamilton product a * b.
NkQuaternion operator*(const NkQuaternion& a, const NkQuaternion& b);

// The unit quaternion of the rotation matrix r, built from r's x-y-z Euler
// angles. r must be right-handed.
NkQuaternion NkGetQuaternion(const Nk3X3FloatMat& r);

// The product qx * qy * qz of the rotations about x, y and z whose half angles
// have the sines s and cosines c: the last step of NkGetQuaternion, which
// halves r's x-y-z angles.
NkQuaternion NkQuaternionOfHalfAngles(const float s[3], const float c[3]);
