// Heavy clients against the real executable: floods of slow, resetting and
// simultaneous clients, endless sends, many small requests, and requests that
// leave bytes unread. Each scenario runs on the ServerStress fixture's fresh
// server.

#include "server/TSocket.h"
#include "support/CannotRun.h"
#include "support/Fetch.h"
#include "support/Figures.h"
#include "support/ServerStress.h"
#include "support/TOpenSockets.h"
#include "support/TPeakWatch.h"
#include "support/TestClient.h"
#include "support/TestData.h"
#include "support/TTally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST_F(ServerStress, SlowClientsHoldingHalfARequestLineDoNotStarveOrdinaryOnes)
{
    constexpr int SlowClients = 1000;
    constexpr int Fetches = 200;
    if (!HasDescriptors(SlowClients + 200))
        CANNOT_RUN("the open-descriptor limit is below " + std::to_string(SlowClients + 200));
    const std::string big = TestData::RandomBytes(1 * MiB, 1);
    Server.WriteDataFile("big", big);

    // The listen backlog is 5: connects that come faster than the accept loop
    // takes them are dropped by the kernel and retried a second or more later,
    // which would stretch the flood past the idle time-out. So the slow
    // clients come a few at a time, each few once the server holds the ones
    // before: what is under test is holding them, not taking them in.
    constexpr int Step = 4;
    const auto floodStarted = Clock::now();
    TOpenSockets slow;
    for (int index = 0; index < SlowClients; ++index) {
        const int handle = TestClient::Connect();
        ASSERT_GE(handle, 0) << "slow client " << index << " could not connect";
        slow.Add(handle);
        ASSERT_TRUE(TestClient::SendAll(handle, "GET /big HT")) << "slow client " << index;
        if ((index + 1) % Step == 0 || index + 1 == SlowClients) {
            const auto [held, threads] = WaitForThreads(Server.Pid(), Baseline.Threads + index + 1, 30s);
            ASSERT_TRUE(held) << "after " << index + 1 << " slow clients the server has " << threads
                              << " threads; each should hold one";
        }
    }
    Figure("1000 slow clients connected and held",
           Seconds(Clock::now() - floodStarted) + " (" + Describe(LoadOf(Server.Pid())) + ")");

    TPeakWatch watch(Server.Pid());
    const auto fetchesStarted = Clock::now();
    TTally tally;
    RunSpread(Fetches, 12, fetchesStarted + 5min, tally,
              [&](int) { return Fetch("GET /big HTTP/1.0\r\n\r\n", big); });
    const auto fetchTime = Clock::now() - fetchesStarted;
    const TServerLoad peak = watch.Finish();
    EXPECT_EQ(tally.Done.load(), Fetches) << "the time bound ran out";
    EXPECT_EQ(tally.Failed.load(), 0) << tally.FirstFailure;
    Figure("200 GETs of 1 MiB beside 1000 slow clients", Seconds(fetchTime));
    Figure("peak during the GETs", std::to_string(peak.Threads) + " threads, " + MiBText(peak.ResidentKiB));

    // Until the idle time-out the slow clients are still waiting: nothing was
    // answered on a request line that was never finished.
    if (Clock::now() - floodStarted < std::chrono::milliseconds(IdleTimeoutMs) - 5s) {
        int answered = 0;
        for (const int handle : slow.All()) {
            pollfd entry{handle, POLLIN, 0};
            answered += ::poll(&entry, 1, 0) > 0 ? 1 : 0;
        }
        EXPECT_EQ(answered, 0) << "slow clients got bytes or a close before finishing their request line";
    }
    slow.CloseAll();
}

TEST_F(ServerStress, ClientsResettingInTheMiddleOfALargeTransferLeaveTheServerServing)
{
    constexpr int Resetters = 300;
    const std::string huge = TestData::RandomBytes(16 * MiB, 2);
    Server.WriteDataFile("huge", huge);

    const auto started = Clock::now();
    TTally tally;
    RunSpread(Resetters, 10, started + 5min, tally, [&](int index) -> std::string {
        const int handle = TestClient::Connect();
        if (handle < 0)
            return "could not connect";
        TestClient::SendAll(handle, "GET /huge HTTP/1.0\r\n\r\n");
        // Somewhere from the first chunk to a quarter of the file, different for each client.
        const std::size_t wanted = 1 + (static_cast<std::size_t>(index) * 104'729) % (4 * MiB);
        const std::string received = TestClient::Receive(handle, ReplyPatienceMs, wanted).Bytes;
        TestClient::CloseWithReset(handle);
        if (received.size() < wanted)
            return "only " + std::to_string(received.size()) + " of the " + std::to_string(wanted)
                   + " bytes wanted came before the transfer stopped";
        return Difference(huge.substr(0, received.size()), received);
    });
    EXPECT_EQ(tally.Done.load(), Resetters) << "the time bound ran out";
    EXPECT_EQ(tally.Failed.load(), 0) << tally.FirstFailure;
    Figure("300 resets in the middle of 16 MiB", Seconds(Clock::now() - started));

    EXPECT_EQ(Fetch("GET /huge HTTP/1.0\r\n\r\n", huge), "") << "a whole transfer after the resets";
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "");
}

// A burst far beyond the listen backlog. The kernel may answer part of it
// with SYN cookies, so those clients count as connected while the server has
// no trace of them, and their first segment is dropped whenever the accept
// queue is full; their retransmissions then come back together, in waves the
// queue again cannot take. Every client must still get its page: a client
// that gets nothing, or a reset, was lost at the door.
TEST_F(ServerStress, FiveHundredClientsConnectingAtOnceAllGetTheirPage)
{
    constexpr int Clients = 500;
    if (!HasDescriptors(Clients + 100))
        CANNOT_RUN("the open-descriptor limit is below " + std::to_string(Clients + 100));

    // Every client waits at the gate until all exist, so the connects come
    // together against a listen backlog of 5.
    std::latch gate(Clients + 1);
    TTally tally;
    // Each client writes its own slot only.
    std::vector<Clock::duration> waits(Clients);
    std::vector<std::thread> clients;
    try {
        for (int index = 0; index < Clients; ++index) {
            clients.emplace_back([&, index] {
                gate.arrive_and_wait();
                const auto asked = Clock::now();
                tally.Note(index, FetchRetryingSilence("GET / HTTP/1.0\r\n\r\n", IndexPage));
                waits[static_cast<std::size_t>(index)] = Clock::now() - asked;
            });
        }
    } catch (const std::system_error& failure) {
        // Let the threads that exist go, so they can be joined; the machine is too small.
        gate.count_down(Clients + 1 - static_cast<std::ptrdiff_t>(clients.size()));
        for (std::thread& client : clients)
            client.join();
        CANNOT_RUN("this machine would not start " + std::to_string(Clients) + " client threads: " + failure.what());
    }
    const auto started = Clock::now();
    gate.count_down();
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(tally.Done.load(), Clients);
    EXPECT_EQ(tally.Failed.load(), 0) << tally.FirstFailure << "; the kernel counted " << ListenQueueFigures();
    Figure("500 simultaneous clients served", Seconds(Clock::now() - started));
    std::sort(waits.begin(), waits.end());
    Figure("500 simultaneous clients: median and longest wait",
           Seconds(waits[waits.size() / 2]) + ", " + Seconds(waits.back()));
}

// A client that keeps sending what the server will not take in full: the
// server must stop reading it rather than gather it.
struct THeavySender {
    const char* Name;
    std::string Head;
    char Filler;
    std::size_t FillerBytes;
    // Empty: the server refuses, closes unread, and the sender sees its sends fail.
    std::string Reply;
};

struct TSendOutcome {
    std::size_t Sent = 0;
    int Error = 0; // of the failed send; 0 when everything was sent
};

TSendOutcome SendHeavily(int handle, const THeavySender& sender)
{
    // A server that stops reading without closing would hold a blocking send
    // for ever; this turns that into a failed send with EAGAIN.
    const timeval patience{30, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    TSendOutcome outcome;
    if (!TestClient::SendAll(handle, sender.Head)) {
        outcome.Error = errno;
        return outcome;
    }
    const std::string chunk(1 * MiB, sender.Filler);
    while (outcome.Sent < sender.FillerBytes) {
        const std::size_t size = std::min(chunk.size(), sender.FillerBytes - outcome.Sent);
        const ssize_t taken = ::send(handle, chunk.data(), size, MSG_NOSIGNAL);
        if (taken < 0 && errno == EINTR)
            continue;
        if (taken <= 0) {
            outcome.Error = errno;
            return outcome;
        }
        outcome.Sent += static_cast<std::size_t>(taken);
    }
    return outcome;
}

TEST_F(ServerStress, EndlessLinesAndHugeFormBodiesDoNotGrowTheServer)
{
    const THeavySender senders[] = {
        {"256 MiB without a line end", "", 'A', 256 * MiB, ""},
        {"a form body announced at 2 GiB, then 256 MiB of it",
         "POST / HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\nname=", 'x', 256 * MiB, ""},
        // The largest body that is read, for comparison: it is gathered, and answered.
        {"a form body of exactly 1 MiB", "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\nname=", 'x',
         1 * MiB - 5, TestData::Greeting(std::string(1 * MiB - 5, 'x'))},
    };
    constexpr long AllowedGrowthKiB = 64 * 1024;

    for (const THeavySender& sender : senders) {
        SCOPED_TRACE(sender.Name);
        TPeakWatch watch(Server.Pid());
        const auto started = Clock::now();
        const int handle = TestClient::Connect();
        ASSERT_GE(handle, 0);
        const TSendOutcome outcome = SendHeavily(handle, sender);
        const TReply reply = TestClient::Receive(handle, ReplyPatienceMs);
        ::close(handle);
        // Let a late surge show before the watch stops.
        std::this_thread::sleep_for(200ms);
        const TServerLoad peak = watch.Finish();

        if (sender.Reply.empty()) {
            EXPECT_LT(outcome.Sent, sender.FillerBytes) << "the server took everything instead of stopping";
            EXPECT_TRUE(outcome.Error == EPIPE || outcome.Error == ECONNRESET)
                << "the sends should end on the server's close, not on: " << std::strerror(outcome.Error);
            EXPECT_EQ(reply.Bytes, "");
        } else {
            EXPECT_EQ(outcome.Error, 0) << std::strerror(outcome.Error);
            EXPECT_EQ(Difference(sender.Reply, reply.Bytes), "");
            EXPECT_EQ(reply.Ending, TEnding::Closed) << TestClient::EndingName(reply.Ending);
        }
        EXPECT_LE(peak.ResidentKiB - Baseline.ResidentKiB, AllowedGrowthKiB)
            << "peak " << MiBText(peak.ResidentKiB) << " against a baseline of " << MiBText(Baseline.ResidentKiB);
        Figure(sender.Name, "sent " + MiBText(static_cast<long>(outcome.Sent / KiB)) + " in "
                                + Seconds(Clock::now() - started) + ", peak resident "
                                + MiBText(peak.ResidentKiB) + " (baseline " + MiBText(Baseline.ResidentKiB)
                                + ")");
        ASSERT_TRUE(Server.IsRunning()) << Server.ErrorOutput();
    }
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
}

TEST_F(ServerStress, TwentyThousandSmallRequestsWithoutOneError)
{
    constexpr int Sequential = 4'000;
    constexpr int Concurrent = 16'000;
    const std::string small = TestData::RandomBytes(700, 5);
    Server.WriteDataFile("small.bin", small);
    const std::string request = "GET /small.bin HTTP/1.0\r\n\r\n";
    // A hang guard only: in an optimised build this takes well under a minute.
    const auto started = Clock::now();
    const auto deadline = started + 10min;

    TTally tally;
    for (int index = 0; index < Sequential && Clock::now() < deadline; ++index)
        tally.Note(index, Fetch(request, small));
    const auto sequentialTime = Clock::now() - started;
    RunSpread(Concurrent, 8, deadline, tally,
              [&](int) { return Fetch(request, small); });
    const auto totalTime = Clock::now() - started;

    EXPECT_EQ(tally.Done.load(), Sequential + Concurrent) << "the 10-minute bound ran out";
    EXPECT_EQ(tally.Failed.load(), 0) << tally.FirstFailure;
    Figure("4,000 sequential GETs", Seconds(sequentialTime));
    Figure("20,000 GETs in all", Seconds(totalTime));
}

// Requests that leave bytes unread when the reply is done. Closing with
// unread input makes the kernel answer with a reset, which can throw away
// reply bytes still on their way; the server half-closes and drains first, so
// every reply must arrive whole and end in an orderly close.
struct TUnreadCase {
    const char* Name;
    std::string Request; // sent at once; the client then reads without closing its side
    std::string Reply;
};

std::string HeaderLines(int count)
{
    std::string lines;
    for (int line = 0; line < count; ++line)
        lines += "X-Filler-" + std::to_string(line) + ": a header line past what is read\r\n";
    return lines;
}

TEST_F(ServerStress, RepliesArriveWholeWhenTheRequestLeavesBytesUnread)
{
    constexpr int Repetitions = 300;
    const TUnreadCase cases[] = {
        {"a form body longer than its length",
         "POST /form HTTP/1.0\r\nContent-Length: 9\r\n\r\nname=Anna&rest=" + std::string(16 * KiB, 'r'),
         TestData::Greeting("Anna")},
        {"a form body behind a length of 0", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\nname=Anna",
         TestData::Greeting("")},
        {"more header lines than are read, the length among the unread",
         "POST / HTTP/1.0\r\n" + HeaderLines(150) + "Content-Length: 9\r\n\r\nname=Anna", TestData::Greeting("")},
        {"a GET with a body", "GET / HTTP/1.0\r\nContent-Length: 16384\r\n\r\n" + std::string(16 * KiB, 'b'),
         IndexPage},
        {"a GET with more header lines than are read", "GET / HTTP/1.0\r\n" + HeaderLines(150) + "\r\n", IndexPage},
    };

    const auto started = Clock::now();
    for (const TUnreadCase& test : cases) {
        SCOPED_TRACE(test.Name);
        int failed = 0;
        std::string firstFailure;
        for (int repetition = 0; repetition < Repetitions && Clock::now() < started + 10min; ++repetition) {
            const std::string failure = Fetch(test.Request, test.Reply);
            if (!failure.empty() && failed++ == 0)
                firstFailure = "repetition " + std::to_string(repetition) + ": " + failure;
        }
        EXPECT_EQ(failed, 0) << firstFailure;
    }
    Figure("5 x 300 replies with bytes left unread", Seconds(Clock::now() - started));
}

} // namespace
