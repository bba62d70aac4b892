// Heap use as the benchmark sees it: malloc and its kin are replaced
// (forwarding to the C library's own allocator) so that every heap allocation
// of a thread, the SDK's included, can be counted. Not available under the
// sanitizers, which replace the allocator themselves.
#pragma once

#include <cstdint>

namespace vorxbench {

// False when the allocator could not be replaced in this build.
bool allocationsCounted();
// Starts or stops counting the allocations made by the calling thread.
void countThreadAllocations(bool on);
// Allocations the calling thread made while counting was on.
std::uint64_t threadAllocations();
// Bytes in use on the heap, by the whole process (the allocator's own count).
std::int64_t heapBytesInUse();

}  // namespace vorxbench
