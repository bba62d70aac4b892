// Conversions between Euler angles and rotation matrices.
//
// An axis sequence is three axis numbers (1 = x, 2 = y, 3 = z) by position:
// first, middle, last. An angle triple is three angles in radians indexed by
// axis, not by position: [0] about x, [1] about y, [2] about z.
#pragma once

#include "Nk/floatmat.h"

// E(seq[2]) * E(seq[1]) * E(seq[0]), E(a) being the elementary rotation about
// axis a by angles[a - 1]. The axes may repeat. Angles must be finite.
Nk3X3FloatMat NkComposeRotationMatrix(const float angles[3], const int seq[3]);

// Writes to angles_out the angle triple of matrix_in for seq, the middle angle
// within [-pi/2, pi/2]. seq must name three different axes and matrix_in must
// be right-handed. Stable near gimbal lock: it never divides by the cosine of
// the middle angle.
void NkGetDecomposedRotationMatrix(float angles_out[3], const int seq[3],
                                   const Nk3X3FloatMat& matrix_in);

// The decomposition itself: writes (first, middle, last) by sequence position.
// seq must name three different axes within 1..3.
void StableDecomp(float angles[3], const int seq[3], const float m[3][3]);

// StableDecomp in two halves around its three arc tangents, so that those of
// many matrices can be taken together: the first writes their arguments, atan2
// of (y[p], x[p]), and returns a code for the second, which turns the three
// arc tangents into (first, middle, last) by sequence position.
namespace NkDecompCase {
// The bits of the code: near +90 or -90 degrees about the middle axis (one of
// the two, kBranches masks both), the cosine of the middle angle zero there,
// a sequence that mirrors x->y->z.
constexpr int kNearPlus = 1, kNearMinus = 2, kBranches = 3, kLocked = 4, kMirrored = 8;
}  // namespace NkDecompCase
int NkStableDecompArguments(const int seq[3], const float m[3][3], float y[3], float x[3]);
void NkStableDecompFinish(float angles[3], int how, const float atans[3]);

// The elementary rotation about axis (1..3) whose angle has sine s and cosine
// c, in the row convention.
Nk3X3FloatMat NkElementaryRotation(int axis, float s, float c);

// NkComposeRotationMatrix from the sines and cosines of the angles by
// sequence position.
Nk3X3FloatMat NkComposeOfSinCos(const int seq[3], const float s[3], const float c[3]);
