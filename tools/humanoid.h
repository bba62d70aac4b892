// The simulator's built-in motion: a humanoid of 21 joints walking in place,
// made procedurally so the simulator runs without any input file.
#pragma once

#include "bvh.h"

namespace vorxtools {

// A clip of two seconds at 60 frames per second that loops without a jump.
Bvh builtinHumanoid();

}  // namespace vorxtools
