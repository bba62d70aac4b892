#include "heapcount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front, so that delete knows what it gives
// back; 16 bytes keep the block aligned for any fundamental type.
constexpr std::size_t header_size = 16;
static_assert(header_size >= alignof(std::max_align_t), "header keeps alignment");

void* allocate(std::size_t n)
{
    void* const block = std::malloc(n + header_size);
    if (!block) return nullptr;
    *static_cast<std::size_t*>(block) = n;
    const std::size_t now = in_use.fetch_add(n) + n;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(block) + header_size;
}

void release(void* p)
{
    if (!p) return;
    void* const block = static_cast<char*>(p) - header_size;
    in_use.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

namespace vorxtest {

bool heapCounted()
{
    // Called through a pointer, so that the call is not inlined here and
    // reaches whatever operator new the process runs with.
    void* (*volatile allocate_fn)(std::size_t) = &::operator new;
    void (*volatile release_fn)(void*) noexcept = &::operator delete;
    const std::size_t before = in_use.load();
    void* const probe = allocate_fn(64);
    const bool counted = in_use.load() >= before + 64;
    release_fn(probe);
    return counted;
}

std::size_t heapInUse()
{
    return in_use.load();
}

std::size_t heapPeak()
{
    return peak.load();
}

void resetHeapPeak()
{
    peak.store(in_use.load());
}

}  // namespace vorxtest

void* operator new(std::size_t n)
{
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n)
{
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete[](void* p) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
