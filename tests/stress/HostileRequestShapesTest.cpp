// Hostile request shapes against the real executable: requests built to cost
// the most memory per byte, clients that never finish or never read, and
// memory running out under an address-space limit. Each scenario runs on the
// ServerStress fixture's fresh server.

#include "support/Fetch.h"
#include "support/Figures.h"
#include "support/ServerStress.h"
#include "support/TOpenSockets.h"
#include "support/TPeakWatch.h"
#include "support/TestClient.h"
#include "support/TestData.h"
#include "support/TQueued.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Requests shaped to cost the server the most memory per byte sent, each
// held open just short of complete so the server keeps what it gathered.
TEST_F(ServerStress, HostileRequestShapesCostLittleMemoryPerClient)
{
    constexpr int Clients = 20;
    std::string oneCharacterFields;
    while (oneCharacterFields.size() < 1 * MiB - 1)
        oneCharacterFields += "a&";
    oneCharacterFields.resize(1 * MiB - 1);
    std::string longHeaderLines = "GET / HTTP/1.0\r\n";
    // One line short of the hundred after which the head ends and is answered.
    for (int line = 0; line < 99; ++line)
        longHeaderLines += "X-" + std::to_string(line) + ": " + std::string(64 * KiB - 16, 'h') + "\r\n";
    const struct {
        const char* Name;
        std::string Bytes;
    } shapes[] = {
        {"a 1 MiB form body of one-character fields",
         "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + oneCharacterFields},
        {"99 header lines of 64 KiB", longHeaderLines},
        {"a head just short of 64 KiB", "GET / HTTP/1.0\r\nX-Long: " + std::string(64 * KiB - 100, 'h')},
    };
    // A hang guard and a gross-fault threshold only: a list node and a string
    // per field cost some 32 MiB per client here, and header lines kept as
    // 16-bit text some 13 MiB.
    constexpr long AllowedKiBPerClient = 4 * 1024;

    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        TPeakWatch watch(Server.Pid());
        TOpenSockets clients;
        for (int index = 0; index < Clients; ++index) {
            const int handle = TestClient::Connect();
            ASSERT_GE(handle, 0);
            clients.Add(handle);
            TestClient::Send(handle, shape.Bytes, 5'000);
        }
        // The server reads a byte at a time: measure once it has read all it will.
        EXPECT_TRUE(WaitForQueues([](const TQueued& now) { return now.Unread == 0; }, 120s));
        std::this_thread::sleep_for(200ms);
        const TServerLoad peak = watch.Finish();
        const long perClientKiB = (peak.ResidentKiB - Baseline.ResidentKiB) / Clients;
        Figure(std::string(shape.Name) + ", peak resident per client", MiBText(perClientKiB));
        EXPECT_LE(perClientKiB, AllowedKiBPerClient);
        ASSERT_TRUE(Server.IsRunning()) << Server.ErrorOutput();
        clients.CloseAll();
    }
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
}

// Clients that never finish their request, or never take their answer, for
// longer than the server waits: a trickle of one byte a second, a request
// line that stops half-way, and readers of a large file that read nothing.
// Runs for a little over the server's 60 s limits.
TEST_F(ServerStress, ClientsThatNeverFinishOrNeverReadAreLetGoAndLeaveNothingQueued)
{
    constexpr int EachKind = 20;
    Server.WriteDataFile("huge", TestData::RandomBytes(16 * MiB, 3));
    const auto started = Clock::now();
    TOpenSockets tricklers, halfLines, nonReaders;
    for (int index = 0; index < EachKind; ++index) {
        const int trickler = TestClient::Connect();
        const int halfLine = TestClient::Connect();
        const int nonReader = TestClient::Connect();
        ASSERT_TRUE(trickler >= 0 && halfLine >= 0 && nonReader >= 0);
        tricklers.Add(trickler);
        halfLines.Add(halfLine);
        nonReaders.Add(nonReader);
        ASSERT_TRUE(TestClient::SendAll(halfLine, "GET /ind"));
        ASSERT_TRUE(TestClient::SendAll(nonReader, "GET /huge HTTP/1.0\r\n\r\n"));
    }

    // One byte a second to every trickler that is still open, for up to 100 s:
    // never silent for long, never done.
    const std::string endless = "GET /" + std::string(200, 't');
    std::vector<TEnding> trickleEndings(EachKind, TEnding::Silent);
    std::vector<Clock::duration> trickleTimes(EachKind);
    for (std::size_t byte = 0; byte < endless.size() && Clock::now() - started < 100s; ++byte) {
        bool anyOpen = false;
        for (int index = 0; index < EachKind; ++index) {
            if (trickleEndings[static_cast<std::size_t>(index)] != TEnding::Silent)
                continue;
            const int handle = tricklers.All()[static_cast<std::size_t>(index)];
            const TReply reply = TestClient::Receive(handle, 0);
            if (reply.Ending != TEnding::Silent || !reply.Bytes.empty()) {
                trickleEndings[static_cast<std::size_t>(index)] = reply.Bytes.empty() ? reply.Ending : TEnding::Silent;
                EXPECT_EQ(reply.Bytes, "") << "trickler " << index << " was answered";
                trickleTimes[static_cast<std::size_t>(index)] = Clock::now() - started;
                continue;
            }
            anyOpen = true;
            ::send(handle, &endless[byte], 1, MSG_NOSIGNAL);
        }
        if (!anyOpen)
            break;
        std::this_thread::sleep_for(1s);
    }
    for (int index = 0; index < EachKind; ++index) {
        EXPECT_NE(trickleEndings[static_cast<std::size_t>(index)], TEnding::Silent)
            << "trickler " << index << " was still held after " << Seconds(Clock::now() - started);
        // Nothing may cut a client off before its time is up.
        EXPECT_GE(trickleTimes[static_cast<std::size_t>(index)], 50s) << "trickler " << index;
    }
    Figure("20 trickling clients let go after", Seconds(*std::max_element(trickleTimes.begin(), trickleTimes.end())));

    for (const int handle : halfLines.All()) {
        const TReply reply = TestClient::Receive(handle, ReplyPatienceMs);
        EXPECT_EQ(reply.Bytes, "") << "a half request line was answered";
        EXPECT_NE(reply.Ending, TEnding::Silent) << "a half request line was still held";
    }
    // Judged once a marker's line is in: a handled line would come before it.
    EXPECT_EQ(Server.OutputUpToMarker().value_or(Server.Output()).find("File not found 'data/ind'"), std::string::npos)
        << "a half request line reached the handler";

    // The readers that read nothing get a reset once their sends time out,
    // and the server's sockets keep none of the file queued for them.
    // Not one byte of the file may stay queued once the readers are let go.
    EXPECT_TRUE(WaitForQueues([](const TQueued& now) { return now.Unsent == 0; }, 60s))
        << QueuedOnPort80().Unsent << " bytes still queued on the server's sockets";
    Figure("20 readers that read nothing let go after", Seconds(Clock::now() - started));
    int resets = 0;
    for (const int handle : nonReaders.All())
        resets += TestClient::Receive(handle, ReplyPatienceMs).Ending == TEnding::Reset ? 1 : 0;
    EXPECT_EQ(resets, EachKind) << "readers that read nothing should meet a reset, not the rest of the file";

    tricklers.CloseAll();
    halfLines.CloseAll();
    nonReaders.CloseAll();
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
}

// The address-space figure the kernel holds against RLIMIT_AS, in KiB.
long VirtualKiBOf(pid_t pid)
{
    return ProcessStatusField(pid, "VmSize");
}

// Memory running out while a request is gathered must cost that client its
// connection, never the process: under an address-space limit, clients keep
// announcing and sending 1 MiB bodies until the server cannot hold another.
TEST_F(ServerStress, RunningOutOfMemoryForOneClientEndsOnlyThatConnection)
{
    constexpr int Clients = 150;
    constexpr long HeadroomKiB = 32 * 1024;
    const rlimit limited{static_cast<rlim_t>(VirtualKiBOf(Server.Pid()) + HeadroomKiB) * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(Server.Pid(), RLIMIT_AS, &limited, nullptr), 0) << std::strerror(errno);

    // Every body is one byte short, so the server holds what it gathered.
    const std::string request = "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\nname="
                                + std::string(1 * MiB - 6, 'x');
    TOpenSockets clients;
    for (int index = 0; index < Clients && Server.IsRunning(); ++index) {
        const int handle = TestClient::Connect();
        ASSERT_GE(handle, 0) << "client " << index;
        clients.Add(handle);
        TestClient::Send(handle, request, 5'000);
    }
    EXPECT_TRUE(WaitForQueues([](const TQueued& now) { return now.Unread == 0; }, 120s));
    int dropped = 0;
    for (const int handle : clients.All()) {
        const TReply reply = TestClient::Receive(handle, 0);
        EXPECT_EQ(reply.Bytes, "");
        dropped += reply.Ending != TEnding::Silent ? 1 : 0;
    }
    Figure("clients dropped when memory ran out", std::to_string(dropped) + " of " + std::to_string(Clients));
    ASSERT_TRUE(Server.IsRunning()) << "the server ended: " << Server.ErrorOutput();
    EXPECT_GT(dropped, 0) << "the limit was never reached, so this showed nothing";

    clients.CloseAll();
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(Server.Pid(), RLIMIT_AS, &unlimited, nullptr), 0);
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
}

} // namespace
