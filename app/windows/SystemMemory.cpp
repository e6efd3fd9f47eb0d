#include "app/SystemMemory.h"

#include <algorithm>
#include <windows.h>

std::uint64_t SystemMemory::AllowedBytes()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    std::uint64_t allowed = UINT64_MAX;
    if (::GlobalMemoryStatusEx(&status))
        allowed = std::min<std::uint64_t>(status.ullTotalPhys, status.ullTotalVirtual);
    // A job is Windows' way of capping a group of processes (a container, a
    // service host): its limits bind us as a control group's do on Linux.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        if (job.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
            allowed = std::min<std::uint64_t>(allowed, job.ProcessMemoryLimit);
        if (job.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_JOB_MEMORY)
            allowed = std::min<std::uint64_t>(allowed, job.JobMemoryLimit);
    }
    return allowed;
}
