/*
 * Makes a memory cgroup named after this process's pid and sets its limit. It first tries under
 * this process's own group in a v1 memory hierarchy, found through /proc/self/cgroup, and
 * otherwise tries the root of a v2 hierarchy after enabling the memory controller for child
 * groups. Make sets Path only once mkdir, the limit write and cgroup.procs all check out.
 */
#include "support/TMemoryGroup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

TMemoryGroup::TMemoryGroup(std::size_t limitBytes)
{
    const std::string name = "/pellmoor-test-" + std::to_string(::getpid());
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // Adding 8 skips ":memory:", which leaves the group's path below the hierarchy root.
        const std::size_t marker = line.find(":memory:");
        if (marker != std::string::npos && std::filesystem::exists("/sys/fs/cgroup/memory"))
            Make("/sys/fs/cgroup/memory" + line.substr(marker + 8) + name, "memory.limit_in_bytes", limitBytes);
    }
    if (Path.empty() && std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
        std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+memory";
        Make("/sys/fs/cgroup" + name, "memory.max", limitBytes);
    }
    if (Path.empty() && Why.empty())
        Why = "no memory control group hierarchy here";
}

TMemoryGroup::~TMemoryGroup()
{
    if (!Path.empty())
        ::rmdir(Path.c_str());
}

long TMemoryGroup::PeakKiB() const
{
    long bytes = -1;
    // When the v1 file cannot be read, bytes stays -1, and the v2 memory.peak is tried instead.
    std::ifstream(Path + "/memory.max_usage_in_bytes") >> bytes;
    if (bytes < 0)
        std::ifstream(Path + "/memory.peak") >> bytes;
    return bytes < 0 ? -1 : bytes / 1024;
}

void TMemoryGroup::Make(const std::string& path, const char* limitFile, std::size_t limitBytes)
{
    if (::mkdir(path.c_str(), 0755) != 0) {
        Why = "cannot make " + path + ": " + std::strerror(errno);
        return;
    }
    std::ofstream limit(path + "/" + limitFile);
    limit << limitBytes;
    limit.close();
    if (!limit || !std::filesystem::exists(path + "/cgroup.procs")) {
        Why = "cannot limit the memory of " + path;
        ::rmdir(path.c_str());
        return;
    }
    Path = path;
}
