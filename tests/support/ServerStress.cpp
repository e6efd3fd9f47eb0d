#include "support/ServerStress.h"

#include "support/CannotRun.h"
#include "support/Fetch.h"
#include "support/Figures.h"

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread still draining its close (up to 2 s) and for a
// loaded machine to schedule a thousand ending threads.
constexpr auto SettleTime = 15s;

} // namespace

const std::string IndexPage = [] {
    std::string page = "<html><head><title>Pellmoor under load</title></head><body>\r\n";
    for (int line = 0; line < 40; ++line)
        page += "<p>Line " + std::to_string(line) + " of a page that is small but not tiny.</p>\r\n";
    return page + "</body></html>\r\n";
}();

rlim_t RaiseOwnDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

void ServerStress::SetUpTestSuite()
{
    DescriptorLimit = RaiseOwnDescriptorLimit();
}

void ServerStress::SetUp()
{
    Server.WriteDataFile("index.html", IndexPage);
    START_OR_SKIP(Server);
    ASSERT_TRUE(Server.WaitUntilListening()) << Server.Output() << Server.ErrorOutput();
    ASSERT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "warm-up request";
    // Idle, the server is its main thread alone; wait for the warm-up's
    // connection thread to end before taking the figures to return to.
    const auto [settled, load] =
        WaitForLoad(Server.Pid(), [](const TServerLoad& now) { return now.Threads == 1; }, SettleTime);
    ASSERT_TRUE(settled) << "after the warm-up: " << Describe(load);
    Baseline = load;
    Figure("baseline", Describe(Baseline));
}

void ServerStress::TearDown()
{
    if (IsSkipped() || Baseline.Threads < 0)
        return;
    ASSERT_TRUE(Server.IsRunning()) << "the server ended; standard error: " << Server.ErrorOutput();
    const auto started = Clock::now();
    const auto [settled, load] = WaitForLoad(
        Server.Pid(),
        [&](const TServerLoad& now) {
            return now.Threads == Baseline.Threads && now.Descriptors == Baseline.Descriptors;
        },
        SettleTime);
    EXPECT_TRUE(settled) << "the server did not return to " << Describe(Baseline) << " within "
                         << Seconds(SettleTime) << "; it has " << Describe(load);
    Figure("back to baseline after", Seconds(Clock::now() - started) + " (" + Describe(load) + ")");
    // Connects the listen queue could not take: each costs its client a retransmission.
    Figure("since start-up, the kernel counted", ListenQueueFigures());
}

bool ServerStress::HasDescriptors(rlim_t needed)
{
    if (DescriptorLimit >= needed)
        return true;
    Figure("skipped", "the open-descriptor limit is " + std::to_string(DescriptorLimit) + ", the scenario needs "
                          + std::to_string(needed));
    return false;
}

