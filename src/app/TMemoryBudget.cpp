#include "app/TMemoryBudget.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace {

// What the budget is of all the process may use.
constexpr std::uint64_t BudgetDivisor = 4;

std::atomic<std::size_t>& LimitInForce()
{
    static std::atomic<std::size_t> limit{TMemoryBudget::DefaultLimit()};
    return limit;
}

std::atomic<std::size_t> Taken{0};

} // namespace

std::size_t TMemoryBudget::DefaultLimit()
{
    return DefaultLimitFor(SystemMemory::Read());
}

std::size_t TMemoryBudget::DefaultLimitFor(const SystemMemory::TReadings& readings)
{
    // The address space among the figures keeps this within a size_t; the
    // bound stays for figures that leave it out.
    const std::uint64_t quarter = SystemMemory::AllowedBytes(readings) / BudgetDivisor;
    return static_cast<std::size_t>(std::min<std::uint64_t>(quarter, std::numeric_limits<std::size_t>::max()));
}

std::size_t TMemoryBudget::Limit()
{
    return LimitInForce().load(std::memory_order_relaxed);
}

void TMemoryBudget::SetLimit(std::size_t bytes)
{
    LimitInForce().store(bytes, std::memory_order_relaxed);
}

std::size_t TMemoryBudget::InUse()
{
    return Taken.load(std::memory_order_relaxed);
}

bool TMemoryBudget::TryTake(std::size_t bytes, std::size_t leaveFree)
{
    const std::size_t limit = Limit();
    std::size_t before = Taken.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || leaveFree > limit - bytes || before > limit - bytes - leaveFree)
            return false;
    } while (!Taken.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
    return true;
}

void TMemoryBudget::Give(std::size_t bytes)
{
    Taken.fetch_sub(bytes, std::memory_order_relaxed);
}
