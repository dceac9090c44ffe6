// Kept apart from the tests so that no call site sees the replacement inlined
// next to the library's operator delete.
#include "tests/engine/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUENZA_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> counted{0};
} // namespace

#ifdef QUENZA_COUNT_ALLOCATIONS
// The library's operator delete frees with free(), which matches.
void* operator new(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        counted.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
#endif

namespace quenza::test {

bool allocationsCounted()
{
#ifdef QUENZA_COUNT_ALLOCATIONS
    return true;
#else
    return false;
#endif
}

AllocationCounter::AllocationCounter()
{
    counted = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter()
{
    counting = false;
}

size_t AllocationCounter::bytes() const
{
    return counted.load();
}

} // namespace quenza::test
