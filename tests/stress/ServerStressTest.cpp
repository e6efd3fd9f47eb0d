// Hostile and heavy clients against the real executable, each scenario on a
// fresh server in a network namespace of its own. Besides its own checks,
// every scenario must leave the server as it found it: the main thread alone
// and the descriptors it had after start-up (see TearDown).
//
// The figures printed on the way (times, resident memory) are for reading,
// not for judging: the bounds here are hang guards and leak thresholds that a
// slow, shared machine passes too.

#include "server/TSocket.h"
#include "support/CannotRun.h"
#include "support/TServerProcess.h"
#include "support/TestData.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Long enough for a thread still draining its close (up to 2 s) and for a
// loaded machine to schedule a thousand ending threads.
constexpr auto SettleTime = 15s;

const std::string IndexPage = [] {
    std::string page = "<html><head><title>Pellmoor under load</title></head><body>\r\n";
    for (int line = 0; line < 40; ++line)
        page += "<p>Line " + std::to_string(line) + " of a page that is small but not tiny.</p>\r\n";
    return page + "</body></html>\r\n";
}();

std::string Seconds(Clock::duration elapsed)
{
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << std::chrono::duration<double>(elapsed).count() << " s";
    return text.str();
}

std::string MiBText(long kib)
{
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << static_cast<double>(kib) / 1024.0 << " MiB";
    return text.str();
}

// Printed for whoever reads the run, and kept in the XML report.
void Figure(const std::string& name, const std::string& value)
{
    std::cout << "[ figure   ] " << name << ": " << value << std::endl;
    ::testing::Test::RecordProperty(name, value);
}

// Empty when the bytes are the same; otherwise a short account of how they
// differ (a megabyte dump would drown the report).
std::string Difference(const std::string& expected, const std::string& received)
{
    if (expected == received)
        return {};
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
    return "expected " + std::to_string(expected.size()) + " bytes, received " + std::to_string(received.size())
           + ", first difference at byte " + std::to_string(mismatch.first - expected.begin());
}

using TestClient::TEnding;
using TReply = TestClient::TReceived;

// How long a client waits for the next reply byte: a hang guard only.
constexpr int ReplyPatienceMs = TestClient::ServerWaitMs;

// One request on a connection of its own; empty when the reply is exactly the
// expected bytes and ends in an orderly close, else what went wrong.
std::string Fetch(const std::string& request, const std::string& expected)
{
    const int handle = TestClient::Connect();
    if (handle < 0)
        return "could not connect";
    const bool sent = TestClient::SendAll(handle, request);
    const TReply reply = TestClient::Receive(handle, ReplyPatienceMs);
    ::close(handle);
    std::string failure = Difference(expected, reply.Bytes);
    if (!sent)
        failure += " (the request could not be sent whole)";
    if (reply.Ending != TEnding::Closed)
        failure += std::string(" ended in ") + TestClient::EndingName(reply.Ending);
    return failure;
}

// Like Fetch, but a connection that stays silent for a few seconds is given
// up and made anew, as a real client would: in a burst against a listen
// backlog of 5 the kernel may complete a connect (by SYN cookie) that the
// server never gets to accept, and that connection then only waits out the
// kernel's growing retransmission delays.
std::string FetchRetryingSilence(const std::string& request, const std::string& expected)
{
    constexpr auto GiveUpAfter = std::chrono::minutes(2);
    constexpr int SilencePatienceMs = 3'000;
    std::string failure = "never tried";
    int connections = 0;
    for (const auto giveUp = Clock::now() + GiveUpAfter; Clock::now() < giveUp; ++connections) {
        const int handle = TestClient::Connect();
        if (handle < 0)
            return "could not connect";
        const bool sent = TestClient::SendAll(handle, request);
        TReply reply = TestClient::Receive(handle, SilencePatienceMs);
        if (reply.Ending == TEnding::Silent && !reply.Bytes.empty()) {
            // It is being served: from here on only a hang guard applies.
            TReply rest = TestClient::Receive(handle, ReplyPatienceMs);
            reply.Bytes += rest.Bytes;
            reply.Ending = rest.Ending;
        }
        ::close(handle);
        if (reply.Ending == TEnding::Silent && reply.Bytes.empty())
            continue;
        failure = Difference(expected, reply.Bytes);
        if (!sent)
            failure += " (the request could not be sent whole)";
        if (reply.Ending != TEnding::Closed)
            failure += std::string(" ended in ") + TestClient::EndingName(reply.Ending);
        return failure;
    }
    return "silent on every one of " + std::to_string(connections) + " connections in "
           + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(GiveUpAfter).count()) + " s";
}

// What /proc shows of the server.
struct TServerLoad {
    int Threads = -1;
    long ResidentKiB = -1;
    int Descriptors = -1;
};

TServerLoad StatusOf(pid_t pid)
{
    TServerLoad load;
    load.Threads = static_cast<int>(ProcessStatusField(pid, "Threads"));
    load.ResidentKiB = ProcessStatusField(pid, "VmRSS");
    return load;
}

TServerLoad LoadOf(pid_t pid)
{
    TServerLoad load = StatusOf(pid);
    std::error_code failure;
    int count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", failure), end;
         !failure && entry != end; entry.increment(failure))
        ++count;
    load.Descriptors = failure ? -1 : count;
    return load;
}

std::string Describe(const TServerLoad& load)
{
    return std::to_string(load.Threads) + " threads, " + std::to_string(load.Descriptors) + " descriptors, "
           + MiBText(load.ResidentKiB) + " resident";
}

// A counter of the kernel's TCP statistics ("ListenOverflows", "SyncookiesSent")
// in the network namespace of the calling thread, which is the server's while
// it runs; -1 when it cannot be read.
long TcpCounter(const std::string& name)
{
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        std::istringstream nameWords(names), valueWords(values);
        std::string key, value;
        nameWords >> key;
        valueWords >> value;
        if (key != "TcpExt:")
            continue;
        while (nameWords >> key && valueWords >> value) {
            if (key == name)
                return std::stol(value);
        }
    }
    return -1;
}

std::string ListenQueueFigures()
{
    return std::to_string(TcpCounter("ListenOverflows")) + " listen-queue overflows, "
           + std::to_string(TcpCounter("SyncookiesSent")) + " SYN cookies sent";
}

// Polls the server until done(load) holds; the last load seen either way.
std::pair<bool, TServerLoad> WaitForLoad(pid_t pid, const std::function<bool(const TServerLoad&)>& done,
                                         Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const TServerLoad load = LoadOf(pid);
        if (done(load))
            return {true, load};
        if (Clock::now() > deadline)
            return {false, load};
        std::this_thread::sleep_for(20ms);
    }
}

// Polls the server's thread count until it reaches minimum; the last count seen either way.
std::pair<bool, int> WaitForThreads(pid_t pid, int minimum, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int threads = StatusOf(pid).Threads;
        if (threads >= minimum || Clock::now() > deadline)
            return {threads >= minimum, threads};
        std::this_thread::sleep_for(1ms);
    }
}

// Samples the server's threads and resident memory on a thread of its own,
// keeping the highest of each, until Finish.
class TPeakWatch {
public:
    explicit TPeakWatch(pid_t pid)
        : Sampler([this, pid] {
              while (!Stopping.load()) {
                  const TServerLoad load = StatusOf(pid);
                  {
                      std::lock_guard guard(Lock);
                      Peak.Threads = std::max(Peak.Threads, load.Threads);
                      Peak.ResidentKiB = std::max(Peak.ResidentKiB, load.ResidentKiB);
                  }
                  std::this_thread::sleep_for(5ms);
              }
          })
    {
    }

    ~TPeakWatch() { Finish(); }
    TPeakWatch(const TPeakWatch&) = delete;
    TPeakWatch& operator=(const TPeakWatch&) = delete;

    TServerLoad Finish()
    {
        Stopping = true;
        if (Sampler.joinable())
            Sampler.join();
        std::lock_guard guard(Lock);
        return Peak;
    }

private:
    std::atomic<bool> Stopping{false};
    std::mutex Lock;
    TServerLoad Peak;
    std::thread Sampler;
};

// Counts the outcomes of many clients on many threads and keeps the first
// failure's account.
struct TTally {
    std::atomic<int> Done{0};
    std::atomic<int> Failed{0};
    std::mutex Lock;
    std::string FirstFailure;

    void Note(int index, const std::string& failure)
    {
        ++Done;
        if (failure.empty())
            return;
        if (++Failed == 1) {
            std::lock_guard guard(Lock);
            FirstFailure = "client " + std::to_string(index) + ": " + failure;
        }
    }
};

// Runs client(index) for every index below count on threadCount threads, each
// taking the next index; indices not started by the deadline are left out
// (the tally's Done shows it).
void RunSpread(int count, int threadCount, Clock::time_point deadline, TTally& tally,
               const std::function<std::string(int)>& client)
{
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&] {
            for (int index = next++; index < count && Clock::now() < deadline; index = next++)
                tally.Note(index, client(index));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Client sockets that stay open until the end of the scenario, or until an
// early return: TearDown checks the server's descriptors after they are gone.
class TOpenSockets {
public:
    TOpenSockets() = default;
    ~TOpenSockets() { CloseAll(); }
    TOpenSockets(const TOpenSockets&) = delete;
    TOpenSockets& operator=(const TOpenSockets&) = delete;

    void Add(int handle) { Handles.push_back(handle); }
    const std::vector<int>& All() const { return Handles; }

    void CloseAll()
    {
        for (const int handle : Handles)
            ::close(handle);
        Handles.clear();
    }

private:
    std::vector<int> Handles;
};

// The open-descriptor limit this process can have: a thousand clients need
// their own descriptors, and the server started from here inherits the limit.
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

class ServerStress : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DescriptorLimit = RaiseOwnDescriptorLimit(); }

    void SetUp() override
    {
        Server.WriteDataFile("index.html", IndexPage);
        START_OR_SKIP(Server);
        ASSERT_TRUE(Server.WaitUntilListening()) << Server.Output() << Server.ErrorOutput();
        // Idle, the server is its main thread alone, beside the threads of an
        // emulator in front of it (qemu has one of its own); wait for the
        // warm-up's connection thread to end before taking the figures to
        // return to.
        const int idleThreads = LoadOf(Server.Pid()).Threads;
        ASSERT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n", IndexPage), "") << "warm-up request";
        const auto [settled, load] = WaitForLoad(
            Server.Pid(), [&](const TServerLoad& now) { return now.Threads == idleThreads; }, SettleTime);
        ASSERT_TRUE(settled) << "after the warm-up: " << Describe(load);
        Baseline = load;
        Figure("baseline", Describe(Baseline));
    }

    void TearDown() override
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

    // False, with the reason recorded, when this machine cannot give the
    // scenario the descriptors it needs.
    bool HasDescriptors(rlim_t needed)
    {
        if (DescriptorLimit >= needed)
            return true;
        Figure("skipped", "the open-descriptor limit is " + std::to_string(DescriptorLimit) + ", the scenario needs "
                              + std::to_string(needed));
        return false;
    }

    static inline rlim_t DescriptorLimit = 0;
    TServerProcess Server;
    TServerLoad Baseline;
};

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

// ---- Hostile request shapes ------------------------------------------------

// What the sockets on local port 80 of the calling thread's network namespace
// (the server's while it runs) hold: bytes sent but not yet taken by their
// clients, and bytes received but not yet read by the server.
struct TQueued {
    long Unsent = 0;
    long Unread = 0;
};

TQueued QueuedOnPort80()
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    TQueued queued;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        words >> slot >> local >> remote >> state >> queues;
        if (local.size() <= 5 || local.substr(local.size() - 5) != ":0050" || state == "0A") // 0A: listening
            continue;
        const std::size_t colon = queues.find(':');
        queued.Unsent += std::stol(queues.substr(0, colon), nullptr, 16);
        queued.Unread += std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return queued;
}

// Polls the queues on port 80 until done holds; false when timeout passes first.
bool WaitForQueues(const std::function<bool(const TQueued&)>& done, Clock::duration timeout)
{
    for (const auto until = Clock::now() + timeout; !done(QueuedOnPort80());) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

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

// ---- Requests pushed as fast as the server takes them ----------------------

// A form body one byte short of its announced 1 MiB: the server can never
// finish reading it, so only its limits end the connection.
std::string BodyShortOfItsLastByte()
{
    return "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\nname=" + std::string(1 * MiB - 6, 'x');
}

// How many clients fared that each sent the request as fast as the server
// took it, without ever letting its queue run dry, and then waited.
struct TPushOutcome {
    int Clients = 0;
    int Answered = 0;           // got bytes back
    int StillHeld = 0;          // still open when the watch ended
    Clock::duration Shortest{}; // from connect to the server's close or reset
    Clock::duration Longest{};
};

TPushOutcome PushRequests(int clients, const std::string& request, Clock::duration watchFor)
{
    struct TClient {
        int Handle;
        Clock::time_point Connected;
        std::size_t Sent = 0;
        bool Open = true;
    };
    std::vector<TClient> all;
    TOpenSockets handles;
    for (int index = 0; index < clients; ++index) {
        const int handle = TestClient::Connect();
        if (handle < 0)
            break;
        handles.Add(handle);
        all.push_back({handle, Clock::now()});
    }
    TPushOutcome outcome;
    outcome.Clients = static_cast<int>(all.size());
    outcome.Shortest = Clock::duration::max();
    const auto until = Clock::now() + watchFor;
    for (int open = outcome.Clients; open > 0 && Clock::now() < until;) {
        std::vector<pollfd> entries;
        std::vector<TClient*> owners;
        for (TClient& client : all) {
            if (!client.Open)
                continue;
            const short events = POLLIN | (client.Sent < request.size() ? POLLOUT : 0);
            entries.push_back({client.Handle, events, 0});
            owners.push_back(&client);
        }
        if (::poll(entries.data(), entries.size(), 1'000) <= 0)
            continue;
        for (std::size_t at = 0; at < entries.size(); ++at) {
            TClient& client = *owners[at];
            const short events = entries[at].revents;
            bool ended = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (!ended && (events & POLLOUT) != 0) {
                const std::size_t piece = std::min<std::size_t>(256 * KiB, request.size() - client.Sent);
                const ssize_t sent = ::send(client.Handle, request.data() + client.Sent, piece,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    client.Sent += static_cast<std::size_t>(sent);
                ended = sent < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (!ended)
                continue;
            char byte = 0;
            outcome.Answered += ::recv(client.Handle, &byte, 1, MSG_DONTWAIT) > 0 ? 1 : 0;
            const auto held = Clock::now() - client.Connected;
            outcome.Shortest = std::min(outcome.Shortest, held);
            outcome.Longest = std::max(outcome.Longest, held);
            client.Open = false;
            --open;
        }
    }
    for (const TClient& client : all)
        outcome.StillHeld += client.Open ? 1 : 0;
    return outcome;
}

std::string Describe(const TPushOutcome& outcome)
{
    return std::to_string(outcome.Clients) + " clients, held from " + Seconds(outcome.Shortest) + " to "
           + Seconds(outcome.Longest) + ", " + std::to_string(outcome.StillHeld) + " still held";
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

// A memory control group of its own for the server: below ours where memory
// is a cgroup v1 controller, else at the top of the unified (v2) hierarchy.
// Path stays empty, with Why, where this machine does not let us make one.
class TMemoryGroup {
public:
    explicit TMemoryGroup(std::size_t limitBytes)
    {
        const std::string name = "/pellmoor-test-" + std::to_string(::getpid());
        std::ifstream groups("/proc/self/cgroup");
        for (std::string line; std::getline(groups, line);) {
            const std::size_t marker = line.find(":memory:");
            if (marker != std::string::npos && std::filesystem::exists("/sys/fs/cgroup/memory"))
                Make("/sys/fs/cgroup/memory" + line.substr(marker + 8) + name, "memory.limit_in_bytes", limitBytes);
        }
        if (Path.empty() && std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
            std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+memory";
            Make("/sys/fs/cgroup" + name, "memory.max", limitBytes);
        }
        if (Path.empty() && Why.empty())
            Why = "no memory control group hierarchy here";
    }
    ~TMemoryGroup()
    {
        if (!Path.empty())
            ::rmdir(Path.c_str());
    }
    TMemoryGroup(const TMemoryGroup&) = delete;
    TMemoryGroup& operator=(const TMemoryGroup&) = delete;

    // The most the group held (v1: memory.max_usage_in_bytes; v2: memory.peak where the kernel has it).
    long PeakKiB() const
    {
        long bytes = -1;
        std::ifstream(Path + "/memory.max_usage_in_bytes") >> bytes;
        if (bytes < 0)
            std::ifstream(Path + "/memory.peak") >> bytes;
        return bytes < 0 ? -1 : bytes / 1024;
    }

    std::string Path;
    std::string Why;

private:
    void Make(const std::string& path, const char* limitFile, std::size_t limitBytes)
    {
        if (::mkdir(path.c_str(), 0755) != 0) {
            Why = "cannot make " + path + ": " + std::strerror(errno);
            return;
        }
        std::ofstream limit(path + "/" + limitFile);
        limit << limitBytes;
        limit.close();
        if (!limit || !std::filesystem::exists(path + "/cgroup.procs")) {
            Why = "cannot limit the memory of " + path;
            ::rmdir(path.c_str());
            return;
        }
        Path = path;
    }
};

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
