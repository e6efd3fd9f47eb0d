// Which figure binds the memory budget, from figures the test writes down:
// the rule over the readings, and the reader of the control group files over
// a tree of them that the test makes.

#include "app/SystemMemory.h"
#include "app/TMemoryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;
// What a 64-bit process on Linux can address (128 TiB); a 32-bit one, 4 GiB.
constexpr std::uint64_t Space64 = std::uint64_t{1} << 47;
constexpr std::uint64_t Space32 = (std::uint64_t{1} << 32) - 1;

TEST(SystemMemory, TheBudgetIsAQuarterOfTheLeastFigureThatBinds)
{
    const struct {
        const char* Name;
        SystemMemory::TReadings Readings; // group, address-space limit, physical, address space
        std::uint64_t Expected;
    } cases[] = {
        {"the machine's memory alone", {{}, {}, 16 * GiB, Space64}, 4 * GiB},
        {"a control group below the memory", {512 * MiB, {}, 16 * GiB, Space64}, 128 * MiB},
        {"an address-space limit below both", {4 * GiB, 2 * GiB, 16 * GiB, Space64}, 512 * MiB},
        {"the memory below both limits", {64 * GiB, 32 * GiB, 8 * GiB, Space64}, 2 * GiB},
        {"nothing read but the address space", {{}, {}, {}, Space64}, Space64 / 4},
        {"a limit of nothing", {0, {}, 16 * GiB, Space64}, 0},
        {"a limit not divisible by four", {1001, {}, 16 * GiB, Space64}, 250},
        // A 32-bit process runs out of addresses, not memory, where the
        // machine has more memory than it can address.
        {"a 32-bit process on a machine with 8 GiB", {{}, {}, 8 * GiB, Space32}, Space32 / 4},
        {"a 32-bit process in a group of 6 GiB", {6 * GiB, {}, 16 * GiB, Space32}, Space32 / 4},
        {"a 32-bit process on a machine with 2 GiB", {{}, {}, 2 * GiB, Space32}, 512 * MiB},
        {"a 32-bit process limited to 1 GiB", {{}, 1 * GiB, 8 * GiB, Space32}, 256 * MiB},
    };
    for (const auto& test : cases) {
        // A figure that does not fit a size_t (only on a 32-bit build) is
        // held to the largest one.
        const std::uint64_t fitting = std::min<std::uint64_t>(test.Expected, std::numeric_limits<std::size_t>::max());
        EXPECT_EQ(TMemoryBudget::DefaultLimitFor(test.Readings), fitting) << test.Name;
    }
}

// A tree that stands for "/": the files the reader looks at, with the
// contents the test gives them. Removed with the test.
class TFakeRoot {
public:
    explicit TFakeRoot(const std::vector<std::pair<std::string, std::string>>& files)
    {
        static std::atomic<int> made{0};
        Root = std::filesystem::temp_directory_path()
               / ("pellmoor-cgroup-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())
                  + "-" + std::to_string(made++));
        std::filesystem::remove_all(Root);
        for (const auto& [path, text] : files) {
            const auto file = Root / std::filesystem::path(path).relative_path();
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
        }
    }
    ~TFakeRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }
    TFakeRoot(const TFakeRoot&) = delete;
    TFakeRoot& operator=(const TFakeRoot&) = delete;

    std::filesystem::path Root;
};

// The mounts as /proc/self/mountinfo shows them.
const std::string UnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string MemoryV1Mount =
    "35 30 0:31 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:12 - cgroup cgroup rw,memory\n";
const std::string CpuV1Mount =
    "36 30 0:32 / /sys/fs/cgroup/cpu rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup rw,cpu\n";
// A v1 "no limit": the largest page count the kernel holds, in bytes.
const std::string V1NoLimit = "9223372036854771712\n";

TEST(SystemMemory, ControlGroupLimitIsTheLeastOfOurGroupAndTheGroupsAboveIt)
{
    const struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files;
        std::optional<std::uint64_t> Expected;
    } cases[] = {
        {"v2: our group's own limit",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", UnifiedMount},
          {"/sys/fs/cgroup/a/b/memory.max", "1000000\n"},
          {"/sys/fs/cgroup/a/memory.max", "max\n"}},
         1000000},
        {"v2: a parent's lower limit binds us too",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", UnifiedMount},
          {"/sys/fs/cgroup/a/b/memory.max", std::to_string(2 * GiB) + "\n"},
          {"/sys/fs/cgroup/a/memory.max", std::to_string(1 * GiB) + "\n"}},
         1 * GiB},
        {"v2: no group sets one",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", UnifiedMount},
          {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/memory.max", "max\n"}},
         std::nullopt},
        {"v2: a group elsewhere in the tree does not count",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", UnifiedMount},
          {"/sys/fs/cgroup/a/c/memory.max", "1000\n"},
          {"/sys/fs/cgroup/a/b/memory.max", "5000\n"}},
         5000},
        {"v2: a mount that shows only part of the tree (a container)",
         {{"/proc/self/cgroup", "0::/box/inner\n"},
          {"/proc/self/mountinfo",
           "40 39 0:26 /box /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/inner/memory.max", std::to_string(800 * MiB) + "\n"},
          {"/sys/fs/cgroup/memory.max", std::to_string(600 * MiB) + "\n"}},
         600 * MiB},
        {"v1: memory.limit_in_bytes, with the kernel's 'no limit' taken as none",
         {{"/proc/self/cgroup", "4:memory:/x/y\n1:name=systemd:/x/y\n"},
          {"/proc/self/mountinfo", MemoryV1Mount},
          {"/sys/fs/cgroup/memory/x/y/memory.limit_in_bytes", V1NoLimit},
          {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", std::to_string(512 * MiB) + "\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", V1NoLimit}},
         512 * MiB},
        {"v1: the memory controller beside others in one hierarchy",
         {{"/proc/self/cgroup", "5:cpu,memory:/x\n"},
          {"/proc/self/mountinfo",
           "37 30 0:33 / /sys/fs/cgroup/cpu,memory rw,nosuid shared:14 - cgroup cgroup rw,cpu,memory\n"},
          {"/sys/fs/cgroup/cpu,memory/x/memory.limit_in_bytes", std::to_string(300 * MiB) + "\n"}},
         300 * MiB},
        {"v1: a hierarchy without the memory controller does not count",
         {{"/proc/self/cgroup", "3:cpu:/x\n"},
          {"/proc/self/mountinfo", CpuV1Mount},
          {"/sys/fs/cgroup/cpu/x/memory.limit_in_bytes", "1000\n"}},
         std::nullopt},
        {"v1 and v2 both mounted: the least of the two",
         {{"/proc/self/cgroup", "4:memory:/x\n0::/a\n"},
          {"/proc/self/mountinfo", MemoryV1Mount + UnifiedMount},
          {"/sys/fs/cgroup/a/memory.max", std::to_string(1 * GiB) + "\n"},
          {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", std::to_string(700 * MiB) + "\n"}},
         700 * MiB},
        {"a figure that is not a number is none",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", UnifiedMount},
          {"/sys/fs/cgroup/a/memory.max", "plenty\n"}},
         std::nullopt},
        {"no control groups at all", {}, std::nullopt},
    };
    for (const auto& test : cases) {
        const TFakeRoot root(test.Files);
        EXPECT_EQ(SystemMemory::ControlGroupLimit(root.Root), test.Expected) << test.Name;
    }
}

// This process's address space as the reader gives it, on a machine with
// more memory than any 32-bit process can address (the figure set here:
// user-mode qemu reports a 32-bit program a machine's memory cut to 32 bits,
// so the machine's own figure cannot show it there). A 32-bit build (armhf)
// is bound by the 3 GiB a 32-bit kernel gives a process, so a quarter of
// that; a 64-bit one by the memory.
TEST(SystemMemory, AProcessThatCannotAddressTheWholeMachineIsBoundByItsAddressSpace)
{
    SystemMemory::TReadings readings = SystemMemory::Read();
    readings.GroupLimit.reset();
    readings.AddressSpaceLimit.reset();
    readings.PhysicalBytes = 64 * GiB;
    const std::uint64_t expected = sizeof(void*) < 8 ? 768 * MiB : 16 * GiB;
    EXPECT_EQ(TMemoryBudget::DefaultLimitFor(readings), expected);
}

} // namespace
