#pragma once

#include "app/SystemMemory.h"

#include <cstddef>
#include <new>

// What clients make us hold (request heads, form bodies, log lines on their
// way out) comes out of one budget for the whole process, set well below what
// the process may use. However many clients send at once, a request that would
// pass the budget ends alone, instead of the kernel killing the whole process
// when memory that was handed out is touched (allocations rarely fail first).
class TMemoryBudget {
public:
    TMemoryBudget() = delete;

    // A quarter of what the system lets the process use (SystemMemory). The
    // other three quarters are for what the budget does not count: thread
    // stacks, the kernel's socket buffers, the program itself.
    static std::size_t DefaultLimit();
    // The same for the figures given: a quarter of the least of them, never
    // more than a size_t holds.
    static std::size_t DefaultLimitFor(const SystemMemory::TReadings& readings);

    // The limit in force: DefaultLimit until SetLimit is called.
    static std::size_t Limit();
    // For tests; takes effect for every later take.
    static void SetLimit(std::size_t bytes);
    static std::size_t InUse();

    // Takes bytes from the budget; false, taking nothing, when that would
    // leave less than leaveFree of it free. Safe on any thread.
    static bool TryTake(std::size_t bytes, std::size_t leaveFree = 0);
    // Gives back bytes taken before.
    static void Give(std::size_t bytes);
};

// Raised when a request would pass the budget. It is a kind of running out of
// memory, and is caught wherever that is: the request's connection ends.
class TMemoryBudgetExceeded : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "Request memory budget exceeded"; }
};
