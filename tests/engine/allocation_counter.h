// Bytes requested from operator new while a counter is alive. The plain builds
// replace operator new to count; sanitizer builds keep their own allocator and
// count nothing.
#pragma once

#include <cstddef>

namespace quenza::test {

// Whether this build counts at all.
bool allocationsCounted();

// Counts from construction on; one counter at a time.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    size_t bytes() const;
};

} // namespace quenza::test
