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
    // other three quarters are for what the budget does not count: the
    // kernel's buffers for bytes in flight, whatever a connection costs past
    // the fixed share it is charged, the program itself.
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

    // The part of the budget that what a request takes past
    // SmallRequestCost must leave free: large heads and bodies can never
    // fill it, so the next small request is read however many of them there are.
    static std::size_t RoomKeptForSmallRequests() { return Limit() / 16; }
    // What a request may take from that kept room: enough for a head and a
    // body of 16 KiB in all (a head costs about three times its bytes: the
    // line as received, then as text).
    static constexpr std::size_t SmallRequestCost = 48 * 1024;
    // How much room to leave free for a take that brings a share to
    // heldAfter: none within SmallRequestCost, else roomLeft.
    static std::size_t LeaveFreeAt(std::size_t heldAfter, std::size_t roomLeft)
    {
        return heldAfter <= SmallRequestCost ? 0 : roomLeft;
    }
};

// Raised when a request would pass the budget. It is a kind of running out of
// memory, and is caught wherever that is: the request's connection ends.
class TMemoryBudgetExceeded : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "Request memory budget exceeded"; }
};
