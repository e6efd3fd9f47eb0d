#include "app/TApp.h"
#include "app/TMemoryBudget.h"
#include "app/TMemoryShare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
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

// Computed in a child, so that the limit set there binds nothing else.
std::uint64_t DefaultLimitUnder(rlim_t addressSpace)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{addressSpace, RLIM_INFINITY};
        std::uint64_t value = 0;
        if (addressSpace == RLIM_INFINITY || ::setrlimit(RLIMIT_AS, &limit) == 0)
            value = TMemoryBudget::DefaultLimit();
        const ssize_t written = ::write(ends[1], &value, sizeof value);
        ::_exit(written == sizeof value ? 0 : 1);
    }
    ::close(ends[1]);
    std::uint64_t value = 0;
    if (::read(ends[0], &value, sizeof value) != sizeof value)
        value = 0;
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return value;
}

TEST(TMemoryBudget, DefaultsToAQuarterOfWhatTheProcessMayUse)
{
    const std::uint64_t physical =
        static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t unlimited = DefaultLimitUnder(RLIM_INFINITY);
    EXPECT_GT(unlimited, 0u);
    EXPECT_LE(unlimited, physical / 4);
    // An address-space limit binds when it is below the rest. It is set 2 GiB
    // above what this process has mapped already (a sanitizer maps terabytes).
    const std::uint64_t addressSpace = MappedBytes() + 2ull * 1024 * 1024 * 1024;
    EXPECT_EQ(DefaultLimitUnder(addressSpace), std::min(unlimited, addressSpace / 4));
}

} // namespace
