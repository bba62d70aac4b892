#include "alloccount.h"

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORX_BENCH_NO_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORX_BENCH_NO_MALLOC 1
#endif

namespace {

// Static thread-local storage of the executable: touching it never allocates.
// Counting costs one test of it, so that rows that do not count are not
// slowed down.
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;

}  // namespace

#ifndef VORX_BENCH_NO_MALLOC

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {

void* counted(void* p)
{
    if (t_counting && p != nullptr) ++t_allocations;
    return p;
}

}  // namespace

__attribute__((visibility("default"))) void* malloc(std::size_t size)
{
    return counted(__libc_malloc(size));
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size)
{
    return counted(__libc_calloc(n, size));
}

// A realloc that moves or grows a block counts as an allocation.
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size)
{
    return counted(__libc_realloc(p, size));
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

#endif

namespace vorxbench {

bool allocationsCounted()
{
#ifdef VORX_BENCH_NO_MALLOC
    return false;
#else
    return true;
#endif
}

void countThreadAllocations(bool on)
{
    t_counting = on;
}

std::uint64_t threadAllocations()
{
    return t_allocations;
}

std::int64_t heapBytesInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace vorxbench
