#pragma once

#include <cstdint>

// How much memory the system lets this process use, in the platform's own
// terms (the build picks posix/SystemMemory.cpp or windows/SystemMemory.cpp).
namespace SystemMemory {

// The least of what binds us: on POSIX the memory limit of our control group
// and its parents (cgroup v2 memory.max or v1 memory.limit_in_bytes), the
// address-space limit (RLIMIT_AS) and the machine's physical memory; on
// Windows the memory limits of a job we run in, the address space and the
// physical memory.
std::uint64_t AllowedBytes();

} // namespace SystemMemory
