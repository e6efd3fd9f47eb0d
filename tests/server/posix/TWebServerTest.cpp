#include "app/TMemoryBudget.h"
#include "server/TConnection.h"
#include "server/TWebServer.h"
#include "support/ProcessWatch.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Which connection threads may finish; each request names its number in the target.
std::atomic<bool> Released[4];

// A thread body of the test's own, given to Create in place of the one in
// http/, so that the server floor is tested without the floors above: reads
// the request line "GET /<number> ..." and holds its thread until released.
void WaitUntilReleased(std::shared_ptr<TWebServerThreadEntry> entry)
{
    const auto connection = TConnection::Create(entry->Socket);
    const TText line = connection->Stream->ReadLine();
    const int number = line.at(line.find(u'/') + 1) - u'0';
    ProcessWatch::WaitUntil([&] { return Released[number].load(); }, std::chrono::seconds(30));
    connection->Close();
}

std::uint16_t PortOf(const TWebServer& server)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(server.Socket->NativeHandle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Calls Update until done() holds; false when it does not within 30 s.
template <class TDone>
bool UpdateUntil(TWebServer& server, TDone done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        server.Update();
        if (done())
            return true;
        if (round % 100 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(TWebServer, WalkRemovesEveryFinishedThreadInOneCallAndKeepsRunningOnes)
{
    for (auto& flag : Released)
        flag = false;
    // Port 0: an ephemeral port, so the test needs no namespace.
    const auto server = TWebServer::Create(0, nullptr, &WaitUntilReleased);
    ASSERT_TRUE(server->Socket);
    const std::uint16_t port = PortOf(*server);

    int clients[3];
    for (int number = 1; number <= 3; ++number) {
        clients[number - 1] = TestClient::Connect(port);
        ASSERT_GE(clients[number - 1], 0);
        TestClient::SendAll(clients[number - 1], "GET /" + std::to_string(number) + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(UpdateUntil(*server, [&] { return server->ThreadCount == number; }));
    }
    const auto second = *std::next(server->ThreadList.begin());

    Released[1] = true;
    Released[3] = true;
    // Wait for both to finish without walking, so one walk must remove both.
    ProcessWatch::WaitUntil(
        [&] { return !server->ThreadList.front()->IsRunning() && !server->ThreadList.back()->IsRunning(); },
        std::chrono::seconds(30));
    server->Update();
    EXPECT_EQ(server->ThreadCount, 1);
    ASSERT_EQ(server->ThreadList.size(), 1u);
    EXPECT_EQ(server->ThreadList.front(), second) << "the running thread stays";

    Released[2] = true;
    EXPECT_TRUE(UpdateUntil(*server, [&] { return server->ThreadCount == 0; }));
    EXPECT_TRUE(server->ThreadList.empty());
    for (const int client : clients)
        ::close(client);
}

// Each connection is charged its fixed cost before its thread starts; one
// the budget cannot cover is closed at once, and the others go on.
TEST(TWebServer, AClientTheBudgetCannotCoverIsClosedAtOnceAndTheOthersGoOn)
{
    for (auto& flag : Released)
        flag = false;
    const auto server = TWebServer::Create(0, nullptr, &WaitUntilReleased);
    ASSERT_TRUE(server->Socket);
    const std::uint16_t port = PortOf(*server);
    const std::size_t saved = TMemoryBudget::Limit();
    TMemoryBudget::SetLimit(TMemoryBudget::InUse() + 4 * 1024 * 1024);
    // Room for two connections besides what they must leave free.
    const std::size_t held = TMemoryBudget::Limit() - TMemoryBudget::InUse()
                             - TMemoryBudget::RoomKeptForSmallRequests() - 2 * ConnectionCost;
    ASSERT_TRUE(TMemoryBudget::TryTake(held));
    const std::size_t inUse = TMemoryBudget::InUse();

    int clients[3];
    for (int number = 1; number <= 3; ++number) {
        clients[number - 1] = TestClient::Connect(port);
        ASSERT_GE(clients[number - 1], 0);
        TestClient::SendAll(clients[number - 1], "GET /" + std::to_string(number) + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(UpdateUntil(*server, [&] { return server->ClientsTaken == static_cast<std::uint64_t>(number); }));
    }
    EXPECT_EQ(server->ThreadCount, 2);
    EXPECT_EQ(TMemoryBudget::InUse(), inUse + 2 * ConnectionCost);
    EXPECT_NE(TestClient::Receive(clients[2]).Ending, TestClient::TEnding::Silent) << "the third is closed at once";

    for (auto& flag : Released)
        flag = true;
    EXPECT_TRUE(UpdateUntil(*server, [&] { return server->ThreadCount == 0; }));
    EXPECT_EQ(TMemoryBudget::InUse(), inUse) << "each thread gives its share back";
    for (const int client : clients)
        ::close(client);
    TMemoryBudget::Give(held);
    TMemoryBudget::SetLimit(saved);
}

TEST(TWebServer, UpdateWithoutSocketStillReturns)
{
    TWebServer server;
    EXPECT_EQ(server.Update(), 0);
    EXPECT_EQ(server.ThreadCount, 0);
}

} // namespace
