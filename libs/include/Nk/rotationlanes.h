// The steps between the elementary functions of the rotation code, for many
// rotations at once in lanes of four or eight: each lane takes exactly the IEEE
// operations of the scalar function named, in the same order, so results are
// bit for bit the same. The elementary functions themselves go over whole
// arrays (NkSinCosN, NkAtan2N, NkTwiceAtan2N).
//
// Arrays hold n items (n a multiple of 8) by element: element e of item j at
// [e * n + j]. A rotation matrix has nine elements (row by row), a vector or
// an angle triple three, an axis sequence three (by position), a scalar one.
// Outputs must not overlap inputs.
#pragma once

#include <cstddef>

// NkComposeOfSinCos: the sines and cosines by sequence position.
void NkComposeLanes(std::size_t n, const int* seq, const float* s, const float* c,
                    float* rotations);

// NkStableDecompArguments of the x-y-z decomposition of to * from^T, the first
// step of NkGetRotationVector of that product.
void NkRelativeDecompArgumentsLanes(std::size_t n, const float* to, const float* from, float* y,
                                    float* x, int* how);

// NkStableDecompFinish of an x-y-z decomposition, each angle then halved, as
// NkGetQuaternion does.
void NkHalfAnglesLanes(std::size_t n, const int* how, const float* atans, float* halves);

// NkQuaternionOfHalfAngles, and the length of the quaternion's vector part:
// what NkTwiceAtan2 takes in NkGetRotationVector.
void NkQuaternionLanes(std::size_t n, const float* s, const float* c, float* qv, float* length,
                       float* w);

// NkRotationVectorOf.
void NkRotationVectorLanes(std::size_t n, const float* qv, const float* length, const float* theta,
                           float* v);

// v = step * f and its length, as NkGetRotationMatrix takes it.
void NkScaledVectorLanes(std::size_t n, const float* step, float f, float* v, float* length);

// The rest of NkGetRotationMatrix (the identity where length is not
// positive, else NkRotationMatrixOfAxis of v / length with the sine s and
// cosine c of length), that times from, and NkStableDecompArguments of the
// product for seq.
void NkTurnDecompArgumentsLanes(std::size_t n, const float* v, const float* length, const float* s,
                                const float* c, const float* from, const int* seq, float* y,
                                float* x, int* how);

// NkStableDecompFinish for seq, the angles then by axis as
// NkGetDecomposedRotationMatrix writes them.
void NkDecompFinishLanes(std::size_t n, const int* seq, const int* how, const float* atans,
                         float* angles);

// (b - a) * f + a; where b is NaN, b quieted (the quiet bit set), whatever a.
void NkLerpLanes(std::size_t n, const float* a, const float* b, float f, float* out);

// float(double(radians) / pi * 180), as RadToDeg of the sampler.
void NkRadToDegLanes(std::size_t n, const float* radians, float* degrees);

// float(double(degrees / 180) * pi), as DegToRad of the sampler.
void NkDegToRadLanes(std::size_t n, const float* degrees, float* radians);

// Where keep is set (all bits) and the three angles by axis are finite, kept
// is set and by_position holds them in the order of seq; elsewhere kept is
// clear and by_position zero.
void NkAnglesBySequenceLanes(std::size_t n, const int* seq, const float* by_axis, const int* keep,
                             float* by_position, int* kept);
