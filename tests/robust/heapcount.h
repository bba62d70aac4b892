// Bytes of C++ heap in use, counted by this executable's own global operator
// new and delete (heapcount.cpp), so that a test can show that a client's
// memory stays flat or is given back. It counts every allocation of the
// process made through operator new, the library's included. Under valgrind,
// which puts its own operator new in place of any, nothing is counted
// (heapCounted() is false) and valgrind's leak check stands in.
#pragma once

#include <cstddef>

namespace vorxtest {

// Whether allocations are counted at all.
bool heapCounted();
// Bytes allocated through operator new and not yet deleted.
std::size_t heapInUse();
// The most heapInUse() has been since the last resetHeapPeak().
std::size_t heapPeak();
void resetHeapPeak();

}  // namespace vorxtest
