#pragma once

#include <cstddef>

// One holder's part of the process's memory budget (TMemoryBudget), given back
// whole when the holder drops it. Belongs to one thread.
class TMemoryShare {
public:
    TMemoryShare() = default;
    ~TMemoryShare() { Release(); }
    TMemoryShare(const TMemoryShare&) = delete;
    TMemoryShare& operator=(const TMemoryShare&) = delete;

    // Takes bytes more; false, taking nothing, when the budget cannot give
    // them and still keep leaveFree free (see TMemoryBudget::TryTake).
    bool TryAdd(std::size_t bytes, std::size_t leaveFree = 0);
    // Takes bytes more. Raises TMemoryBudgetExceeded when the budget cannot give them.
    void Add(std::size_t bytes, std::size_t leaveFree = 0);
    // Grows the share to at least bytes, as Add.
    void GrowTo(std::size_t bytes, std::size_t leaveFree = 0);

    std::size_t Held() const { return HeldBytes; }

    // Gives everything back. Never fails; a second call does nothing.
    void Release();

private:
    std::size_t HeldBytes = 0;
};
