#include "app/SystemMemory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace SystemMemory {

namespace {

// A limit this high is the kernel's way of saying "none" (cgroup v1 writes
// the largest page count it can hold).
constexpr std::uint64_t NoLimitAbove = std::uint64_t{1} << 60;

// A path the system shows from "/", as it lies below root.
std::filesystem::path Below(const std::filesystem::path& root, const std::string& path)
{
    return root / std::filesystem::path(path).relative_path();
}

std::optional<std::uint64_t> ReadLimitFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max")
        return std::nullopt;
    try {
        const std::uint64_t value = std::stoull(text);
        return value < NoLimitAbove ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One memory hierarchy: where it is mounted, which of its folders that mount
// shows, and our control group's path within it.
struct THierarchy {
    std::string MountPoint;
    std::string MountRoot;
    std::string OurGroup;
    const char* LimitFile;
};

// True when the comma-separated list holds the item.
bool ListHolds(std::string_view list, std::string_view item)
{
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (list.substr(start, comma - start) == item)
            return true;
        start = comma + 1;
    }
    return false;
}

// From /proc/self/cgroup: our group in the v2 hierarchy ("0::/path") and in a
// v1 hierarchy that has the memory controller ("4:memory:/path").
void FindOurGroups(const std::filesystem::path& root, std::optional<std::string>& unified,
                   std::optional<std::string>& memoryV1)
{
    std::ifstream groups(Below(root, "/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            unified = path;
        else if (ListHolds(controllers, "memory"))
            memoryV1 = path;
    }
}

// From /proc/self/mountinfo: the mounts of those hierarchies.
std::vector<THierarchy> MemoryHierarchies(const std::filesystem::path& root)
{
    std::optional<std::string> unified, memoryV1;
    FindOurGroups(root, unified, memoryV1);
    std::vector<THierarchy> found;
    std::ifstream mounts(Below(root, "/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string id, parent, device, mountRoot, mountPoint, word;
        words >> id >> parent >> device >> mountRoot >> mountPoint;
        while (words >> word && word != "-") {
        }
        std::string type, source, options;
        words >> type >> source >> options;
        if (type == "cgroup2" && unified)
            found.push_back({mountPoint, mountRoot, *unified, "memory.max"});
        else if (type == "cgroup" && memoryV1 && ListHolds(options, "memory"))
            found.push_back({mountPoint, mountRoot, *memoryV1, "memory.limit_in_bytes"});
    }
    return found;
}

// The least limit on our group and the groups above it that the mount shows:
// a parent's limit binds its children too.
std::optional<std::uint64_t> GroupLimit(const std::filesystem::path& root, const THierarchy& hierarchy)
{
    std::string group = hierarchy.OurGroup;
    if (hierarchy.MountRoot != "/" && group.rfind(hierarchy.MountRoot, 0) == 0)
        group.erase(0, hierarchy.MountRoot.size());
    std::optional<std::uint64_t> least;
    for (;;) {
        const auto limit = ReadLimitFile(Below(root, hierarchy.MountPoint + group + "/" + hierarchy.LimitFile));
        if (limit)
            least = least ? std::min(*least, *limit) : *limit;
        const std::size_t slash = group.rfind('/');
        if (group.empty() || slash == std::string::npos)
            return least;
        group.erase(slash);
    }
}

} // namespace

std::optional<std::uint64_t> ControlGroupLimit(const std::filesystem::path& root)
{
    std::optional<std::uint64_t> least;
    for (const THierarchy& hierarchy : MemoryHierarchies(root)) {
        if (const auto limit = GroupLimit(root, hierarchy))
            least = least ? std::min(*least, *limit) : *limit;
    }
    return least;
}

std::uint64_t AllowedBytes(const TReadings& readings)
{
    std::uint64_t allowed = readings.AddressSpaceBytes;
    for (const auto& figure : {readings.GroupLimit, readings.AddressSpaceLimit, readings.PhysicalBytes}) {
        if (figure)
            allowed = std::min(allowed, *figure);
    }
    return allowed;
}

} // namespace SystemMemory
