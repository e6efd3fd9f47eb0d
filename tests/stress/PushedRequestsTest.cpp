// Requests pushed as fast as the server takes them, against the real
// executable: the request deadline with a receive queue that never runs dry,
// and the memory budget inside a memory control group.

#include "server/TSocket.h"
#include "support/CannotRun.h"
#include "support/Fetch.h"
#include "support/Figures.h"
#include "support/ServerStress.h"
#include "support/TPeakWatch.h"
#include "support/TMemoryGroup.h"
#include "support/TPushOutcome.h"
#include "support/TServerProcess.h"
#include "support/TTally.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A form body one byte short of its announced 1 MiB: the server can never
// finish reading it, so only its limits end the connection.
std::string BodyShortOfItsLastByte()
{
    return "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\nname=" + std::string(1 * MiB - 6, 'x');
}

// Each client keeps the server's receive queue full, so no receive ever has
// to wait: the request deadline must hold all the same. 500 bodies of 1 MiB
// read a byte per receive take the server minutes.
TEST_F(ServerStress, ClientsThatKeepTheQueueFullAreCutOffAtTheDeadline)
{
    constexpr int Clients = 500;
    if (!HasDescriptors(Clients + 100))
        CANNOT_RUN("the open-descriptor limit is below " + std::to_string(Clients + 100));
    TPeakWatch watch(Server.Pid());
    const TPushOutcome outcome = PushRequests(Clients, BodyShortOfItsLastByte(), 5min);
    const TServerLoad peak = watch.Finish();
    Figure("bodies pushed without pause", Describe(outcome));
    Figure("peak", std::to_string(peak.Threads) + " threads, " + MiBText(peak.ResidentKiB));
    EXPECT_EQ(outcome.Clients, Clients);
    EXPECT_EQ(outcome.Answered, 0);
    EXPECT_EQ(outcome.StillHeld, 0);
    // Room for a loaded machine to accept and get round to every thread;
    // without the check on every receive, these clients were held for three
    // minutes and more, ten on a busy machine.
    EXPECT_LT(outcome.Longest, std::chrono::milliseconds(RequestDeadlineMs) + 60s);
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
}

// In a memory control group of 512 MiB, the whole process was killed by the
// kernel once 600 clients had pushed 1 MiB bodies into it: memory handed out
// is only taken when it is touched, so running out never shows as a failed
// allocation. The budget derived from the group's limit ends requests instead.
TEST(ServerUnderAMemoryLimit, SixHundredBodiesInA512MiBGroupLeaveTheServerServing)
{
    constexpr int Clients = 600;
    constexpr std::size_t GroupLimit = 512 * MiB;
    TMemoryGroup group(GroupLimit);
    if (group.Path.empty())
        CANNOT_RUN(group.Why);
    if (RaiseOwnDescriptorLimit() < Clients + 100)
        CANNOT_RUN("the open-descriptor limit is below " + std::to_string(Clients + 100));
    TServerProcess server;
    server.WriteDataFile("index.html", IndexPage);
    TServerProcess::TOptions options;
    options.ControlGroup = group.Path;
    START_OR_SKIP(server, options);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output() << server.ErrorOutput();

    // Ordinary clients keep coming while the bodies are pushed.
    std::atomic<bool> pushing{true};
    TTally ordinary;
    std::thread fetcher([&] {
        for (int index = 0; pushing.load(); ++index) {
            ordinary.Note(index, FetchRetryingSilence("GET / HTTP/1.0\r\n\r\n", IndexPage));
            std::this_thread::sleep_for(2s);
        }
    });
    const TPushOutcome outcome = PushRequests(Clients, BodyShortOfItsLastByte(), 5min);
    pushing = false;
    fetcher.join();

    Figure("bodies pushed into a 512 MiB group", Describe(outcome));
    Figure("the group's peak", MiBText(group.PeakKiB()));
    Figure("ordinary GETs meanwhile", std::to_string(ordinary.Done - ordinary.Failed) + " of "
                                          + std::to_string(ordinary.Done) + " answered");
    ASSERT_TRUE(server.IsRunning()) << "the server ended: " << server.ErrorOutput();
    EXPECT_EQ(outcome.Clients, Clients);
    EXPECT_EQ(outcome.Answered, 0);
    EXPECT_EQ(outcome.StillHeld, 0);
    EXPECT_EQ(ordinary.Failed.load(), 0) << ordinary.FirstFailure;
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
    server.Stop();
}

} // namespace
