#include "app/TApp.h"
#include "app/TMemoryBudget.h"
#include "app/SystemMemory.h"
#include "app/TMemoryShare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Puts a limit of room bytes above what is in use now, and the old limit back.
class TBudgetRoom {
public:
    explicit TBudgetRoom(std::size_t room) : Saved(TMemoryBudget::Limit())
    {
        TMemoryBudget::SetLimit(TMemoryBudget::InUse() + room);
    }
    ~TBudgetRoom() { TMemoryBudget::SetLimit(Saved); }
    TBudgetRoom(const TBudgetRoom&) = delete;
    TBudgetRoom& operator=(const TBudgetRoom&) = delete;

private:
    std::size_t Saved;
};

TEST(TMemoryBudget, SharesTakeUpToTheLimitAndGiveAllBackWhenDropped)
{
    const std::size_t before = TMemoryBudget::InUse();
    TBudgetRoom room(1000);
    {
        TMemoryShare first, second;
        EXPECT_TRUE(first.TryAdd(600));
        EXPECT_FALSE(second.TryAdd(401)) << "one byte past the limit";
        EXPECT_EQ(second.Held(), 0u) << "a refused take takes nothing";
        second.GrowTo(400);
        EXPECT_THROW(second.Add(1), TMemoryBudgetExceeded);
        EXPECT_THROW(first.GrowTo(601), std::bad_alloc) << "caught where running out of memory is";
        first.GrowTo(500); // already more: nothing taken
        EXPECT_EQ(first.Held() + second.Held(), 1000u);
        first.Release();
        EXPECT_FALSE(second.TryAdd(500, 101)) << "would leave less than asked free";
        EXPECT_TRUE(second.TryAdd(500, 100));
    }
    EXPECT_EQ(TMemoryBudget::InUse(), before);
}

TEST(TMemoryBudget, ALogLineWithoutRoomIsDroppedAndCounted)
{
    {
        TBudgetRoom none(0);
        TApp::Log(u"no room for me", LogProgress);
    }
    // The next line tells of it (standard output is the test's own here).
    testing::internal::CaptureStdout();
    TApp::Log(u"room again", LogProgress);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "room again\r\nLog: 1 lines dropped while standard output was not taking them.\r\n");
}

// What this process has mapped (VmSize), which an address-space limit counts.
std::uint64_t MappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    std::uint64_t kib = 0;
    while (status >> key) {
        if (key == "VmSize:")
            status >> kib;
        status.ignore(4096, '\n');
    }
    return kib * 1024;
}

// What a child sees under an address-space limit (none for RLIM_INFINITY):
// the limit as the system reader reads it (0 for none) and the default
// budget. In a child, so that the limit set there binds nothing else.
struct TUnderLimit {
    std::uint64_t ReadLimit = 0;
    std::uint64_t Default = 0;
    // Whether the system reports the limit as set. User-mode qemu (the ARM
    // builds' tests) takes the call but keeps the limit off the process,
    // which is the emulator's own, and reports none.
    bool Held = false;
};

TUnderLimit InChildUnder(rlim_t addressSpace)
{
    TUnderLimit seen;
    int ends[2];
    if (::pipe(ends) != 0)
        return seen;
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{addressSpace, RLIM_INFINITY};
        if (addressSpace == RLIM_INFINITY || ::setrlimit(RLIMIT_AS, &limit) == 0) {
            rlimit now{};
            seen.Held = ::getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == addressSpace;
            seen.ReadLimit = SystemMemory::Read().AddressSpaceLimit.value_or(0);
            seen.Default = TMemoryBudget::DefaultLimit();
        }
        const ssize_t written = ::write(ends[1], &seen, sizeof seen);
        ::_exit(written == sizeof seen ? 0 : 1);
    }
    ::close(ends[1]);
    if (::read(ends[0], &seen, sizeof seen) != sizeof seen)
        seen = {};
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return seen;
}

// The system's own figures, each against what the test reads or sets itself:
// the machine's memory from sysconf, the control groups through the reader
// that SystemMemoryTest holds to its table, and an address-space limit set
// here, which binds when it is below the rest.
TEST(TMemoryBudget, DefaultsToAQuarterOfTheLeastOfWhatBindsThisProcess)
{
    const std::uint64_t physical =
        static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t group = SystemMemory::ControlGroupLimit("/").value_or(UINT64_MAX);
    // A 32-bit build (armhf) on a machine with more memory than it can
    // address is bound by its address space: the 3 GiB a 32-bit kernel
    // leaves a process.
    const std::uint64_t addressable = sizeof(void*) < 8 ? 3ull << 30 : std::numeric_limits<std::size_t>::max();
    const TUnderLimit unlimited = InChildUnder(RLIM_INFINITY);
    EXPECT_EQ(unlimited.ReadLimit, 0u) << "no limit is read as none";
    EXPECT_EQ(unlimited.Default, std::min({physical, group, addressable}) / 4);
    // 2 GiB above what this process has mapped already (a sanitizer maps
    // terabytes), so that the child can still run.
    const std::uint64_t addressSpace = MappedBytes() + 2ull * 1024 * 1024 * 1024;
    const TUnderLimit limited = InChildUnder(addressSpace);
    ASSERT_TRUE(limited.Held) << "the address-space limit set in the child was not held";
    EXPECT_EQ(limited.ReadLimit, addressSpace);
    EXPECT_EQ(limited.Default, std::min({physical, group, addressSpace}) / 4);
}

} // namespace
