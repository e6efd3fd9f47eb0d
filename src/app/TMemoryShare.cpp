/*
 * Tracks one holder's bytes from the process budget: they are counted only after TryTake grants
 * them, Add raises on refusal, and Release returns all of them.
 */
#include "app/TMemoryShare.h"

#include "app/TMemoryBudget.h"

bool TMemoryShare::TryAdd(std::size_t bytes, std::size_t leaveFree)
{
    if (!TMemoryBudget::TryTake(bytes, leaveFree))
        return false;
    HeldBytes += bytes;
    return true;
}

void TMemoryShare::Add(std::size_t bytes, std::size_t leaveFree)
{
    if (!TryAdd(bytes, leaveFree))
        throw TMemoryBudgetExceeded();
}

void TMemoryShare::GrowTo(std::size_t bytes, std::size_t leaveFree)
{
    // A share already at or past bytes takes nothing more.
    if (bytes > HeldBytes)
        Add(bytes - HeldBytes, leaveFree);
}

void TMemoryShare::Release()
{
    TMemoryBudget::Give(HeldBytes);
    HeldBytes = 0;
}
