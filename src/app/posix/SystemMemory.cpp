#include "app/SystemMemory.h"

#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t ThirtyTwoBitUserSpace = std::uint64_t{3} << 30;

} // namespace

SystemMemory::TReadings SystemMemory::Read()
{
    TReadings readings;
    readings.GroupLimit = ControlGroupLimit("/");
    rlimit addressSpace{};
    if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY)
        readings.AddressSpaceLimit = addressSpace.rlim_cur;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        readings.PhysicalBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    // A 64-bit process can address more than any machine holds. A 32-bit one
    // gets at most 4 GiB, and 3 GiB under a 32-bit kernel's usual split (the
    // rest is the kernel's): we cannot tell the two apart from here, so we
    // take the lesser, which a board running a 32-bit system has.
    readings.AddressSpaceBytes = sizeof(void*) < 8 ? ThirtyTwoBitUserSpace : std::numeric_limits<std::size_t>::max();
    return readings;
}
