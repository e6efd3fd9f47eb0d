// Connections alone against a memory limit, against the real executable
// inside a memory control group with no task limit.

#include "support/CannotRun.h"
#include "support/Fetch.h"
#include "support/Figures.h"
#include "support/GroupedServer.h"
#include "support/ServerStress.h"
#include "support/TMemoryGroup.h"
#include "support/TOpenSockets.h"
#include "support/TServerProcess.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each connection costs the server some 34 KiB in a memory group, its socket
// and its thread, before it sends more than a byte: 14,100 of them made in
// 15 s got the server killed by the kernel in a 512 MiB group with no task
// limit. Charged to the budget, those it cannot cover are closed at once.
TEST(ServerUnderAMemoryLimit, FourteenThousandConnectionsInA512MiBGroupLeaveTheServerServing)
{
    constexpr int Connections = 14'000;
    constexpr int Openers = 64;
    constexpr std::size_t GroupLimit = 512 * MiB;
    TGroupedServer grouped(GroupLimit);
    const std::string whyNot = grouped.Start(Connections + 1000);
    ASSERT_EQ(whyNot.rfind("failed: ", 0), std::string::npos) << whyNot;
    if (!whyNot.empty())
        CANNOT_RUN(whyNot);
    TServerProcess& server = grouped.Server;
    const TMemoryGroup& group = grouped.Group;

    // As fast as connects go, one byte each, every connection kept open.
    std::vector<TOpenSockets> open(Openers);
    std::atomic<int> connected{0};
    std::vector<std::thread> openers;
    const auto start = Clock::now();
    const auto giveUp = start + 3min;
    for (int opener = 0; opener < Openers; ++opener) {
        openers.emplace_back([&, opener] {
            for (int index = opener; index < Connections && Clock::now() < giveUp; index += Openers) {
                const int client = TestClient::Connect(80, 5'000);
                if (client < 0)
                    continue;
                TestClient::Send(client, "G", 1'000);
                open[opener].Add(client);
                ++connected;
            }
        });
    }
    for (auto& opener : openers)
        opener.join();
    const auto opened = Clock::now() - start;
    const long threads = ProcessStatusField(server.Pid(), "Threads");
    // With the budget full of connections a new client is closed at once,
    // as under any reconnect flood: told, not judged.
    const std::string whileHeld = Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage);
    Figure("connections made", std::to_string(connected.load()) + " in " + Seconds(opened));
    Figure("server threads while they were held", std::to_string(threads));
    Figure("the group's peak", MiBText(group.PeakKiB()));
    Figure("an ordinary GET while they were held", whileHeld.empty() ? "answered" : whileHeld);
    ASSERT_TRUE(server.IsRunning()) << "the server ended: " << server.ErrorOutput();
    for (auto& sockets : open)
        sockets.CloseAll();
    EXPECT_EQ(FetchRetryingSilence("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "an ordinary GET afterwards";
    EXPECT_TRUE(server.IsRunning()) << server.ErrorOutput();
    server.Stop();
}

} // namespace
