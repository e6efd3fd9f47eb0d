// Answers against the memory budget, against the real executable inside a
// memory control group: greetings of names that escaping makes four times
// longer, read slowly enough that the server must hold them.

#include "support/CannotRun.h"
#include "support/Fetch.h"
#include "support/Figures.h"
#include "support/GroupedServer.h"
#include "support/ServerStress.h"
#include "support/TMemoryGroup.h"
#include "support/TServerProcess.h"
#include "support/TTally.h"
#include "support/TestClient.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A name of a mebibyte of "<": its greeting is four mebibytes of "&lt;".
std::string EscapeHeavyPost()
{
    return "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\nname=" + std::string(1 * MiB - 5, '<');
}

// Reads 32 KiB a second: enough for the server's socket to take more well
// within the send time-out, too little to take a greeting of 4 MiB before
// the test ends.
// True when the client was still being answered when told to stop.
bool ReadSlowly(const std::string& request, const std::atomic<bool>& stop, std::atomic<int>& sent, TTally& ends)
{
    const int client = TestClient::Connect();
    if (client < 0)
        return false;
    const bool all = TestClient::SendAll(client, request);
    sent += all ? 1 : 0;
    bool open = all;
    std::size_t received = 0;
    while (open && !stop.load()) {
        const TReply reply = TestClient::Receive(client, ReplyPatienceMs, 32 * KiB);
        received += reply.Bytes.size();
        open = reply.Ending == TEnding::Enough;
        if (!open) {
            ends.Note(0, "after " + std::to_string(received) + " bytes of the greeting, "
                             + TestClient::EndingName(reply.Ending));
        }
        for (int wait = 0; open && wait < 10 && !stop.load(); ++wait)
            std::this_thread::sleep_for(100ms);
    }
    ::close(client);
    return open;
}

// Each greeting was built whole, as 16-bit text and then as bytes, and held
// while its reader took it: 31 such readers got the server killed by the
// kernel in a 512 MiB group, with the budget showing a fifth of its bytes
// taken. Sent in small pieces, a greeting costs its client little more than
// what the socket holds.
TEST(ServerUnderAMemoryLimit, SlowReadersOfEscapedGreetingsInA512MiBGroupLeaveTheServerServing)
{
    constexpr int Clients = 36;
    constexpr std::size_t GroupLimit = 512 * MiB;
    TGroupedServer grouped(GroupLimit);
    const std::string whyNot = grouped.Start(Clients + 100);
    ASSERT_EQ(whyNot.rfind("failed: ", 0), std::string::npos) << whyNot;
    if (!whyNot.empty())
        CANNOT_RUN(whyNot);
    TServerProcess& server = grouped.Server;
    const TMemoryGroup& group = grouped.Group;

    const std::string request = EscapeHeavyPost();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, stillReading{0};
    std::vector<std::thread> readers;
    TTally ends;
    // One every 2.5 s: reading a body takes the server a byte per receive,
    // and each should be in well before the request deadline.
    for (int index = 0; index < Clients; ++index) {
        readers.emplace_back([&] { stillReading += ReadSlowly(request, stop, sent, ends) ? 1 : 0; });
        std::this_thread::sleep_for(2500ms);
    }
    // Every body in, and the greetings held a while.
    const auto giveUp = Clock::now() + 10min;
    while (sent.load() < Clients && Clock::now() < giveUp && server.IsRunning())
        std::this_thread::sleep_for(500ms);
    std::this_thread::sleep_for(20s);
    TTally ordinary;
    ordinary.Note(0, FetchRetryingSilence("GET / HTTP/1.0\r\n\r\n", IndexPage));
    ordinary.Note(1, FetchRetryingSilence("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nname=World",
                                          TestData::Greeting("World")));
    const long residentKiB = ProcessStatusField(server.Pid(), "VmRSS");
    stop = true;
    for (auto& reader : readers)
        reader.join();

    // A body the busy server did not read before the request deadline gets
    // no greeting; that is the deadline's work, told here, not judged.
    Figure("escaped greetings held", std::to_string(stillReading.load()) + " of " + std::to_string(Clients)
                                         + " still being read at the end" + (ends.FirstFailure.empty() ? "" : "; first to end: " + ends.FirstFailure));
    Figure("resident while held", MiBText(residentKiB));
    Figure("the group's peak", MiBText(group.PeakKiB()));
    ASSERT_TRUE(server.IsRunning()) << "the server ended: " << server.ErrorOutput();
    EXPECT_EQ(sent.load(), Clients);
    EXPECT_EQ(ordinary.Failed.load(), 0) << ordinary.FirstFailure;
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "a normal request afterwards";
    server.Stop();
}

} // namespace
