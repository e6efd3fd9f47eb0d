#include "app/SystemMemory.h"

#include <algorithm>
#include <limits>
#include <windows.h>

SystemMemory::TReadings SystemMemory::Read()
{
    TReadings readings;
    readings.AddressSpaceBytes = std::numeric_limits<std::size_t>::max();
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status)) {
        readings.PhysicalBytes = status.ullTotalPhys;
        readings.AddressSpaceBytes =
            std::min<std::uint64_t>(status.ullTotalVirtual, std::numeric_limits<std::size_t>::max());
    }
    // A job is Windows' way of capping a group of processes (a container, a
    // service host): its limits bind us as a control group's do on Linux.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        const auto flags = job.BasicLimitInformation.LimitFlags;
        if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
            readings.GroupLimit = job.ProcessMemoryLimit;
        if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY)
            readings.GroupLimit = std::min<std::uint64_t>(readings.GroupLimit.value_or(UINT64_MAX), job.JobMemoryLimit);
    }
    return readings;
}
