#include "app/SystemMemory.h"

#include <limits>
#include <sys/resource.h>
#include <unistd.h>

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
    readings.AddressSpaceBytes = std::numeric_limits<std::size_t>::max();
    return readings;
}
