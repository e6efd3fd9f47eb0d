#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// How much memory the system lets this process use. The platform's file
// (posix/SystemMemory.cpp or windows/SystemMemory.cpp) only reads the
// figures; which of them binds is decided here, the same on every platform.
namespace SystemMemory {

// What binds the process, each figure in bytes; a figure the system does not
// set, or that could not be read, is absent.
struct TReadings {
    // The least memory limit of the process's group: its control group and
    // those above it on Linux (cgroup v2 memory.max, v1
    // memory.limit_in_bytes), the job it runs in on Windows.
    std::optional<std::uint64_t> GroupLimit;
    // The address-space limit set on the process (RLIMIT_AS, ulimit -v).
    std::optional<std::uint64_t> AddressSpaceLimit;
    // The machine's physical memory.
    std::optional<std::uint64_t> PhysicalBytes;
    // What the process can address at all, whatever is set: the largest
    // size_t, or the user address space the system gives it. On a 32-bit
    // process this binds where the machine has more memory than that.
    std::uint64_t AddressSpaceBytes = 0;
};

// Reads this process's figures from the system (the platform's file).
TReadings Read();

// The least of the figures present, and never more than the address space.
std::uint64_t AllowedBytes(const TReadings& readings);

// The least memory limit of this process's control group and the groups
// above it, as the files below root show them (root is "/" for the system;
// a test points it at a tree of its own): /proc/self/cgroup names the
// group, /proc/self/mountinfo where its hierarchy is mounted, and each
// group's memory.max (v2) or memory.limit_in_bytes (v1) its limit. Absent
// when no group sets one, or where there are no control groups.
std::optional<std::uint64_t> ControlGroupLimit(const std::filesystem::path& root);

} // namespace SystemMemory
