// The real executable: what it prints when it starts, and how it ends when it cannot print.

#include "support/ProcessWatch.h"
#include "support/TServerProcess.h"
#include "support/TestData.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TestData::Banner;

// Serves one GET of target, whose answer must be page, and, where /proc shows
// the program's threads (not under Wine), waits until its connection thread
// has ended: the thread that waited for the request and is gone once it was
// answered. From then on the next Update of the main thread removes it.
void ServeOneClientToTheEnd(TServerProcess& server, const std::string& target, const std::string& page)
{
    const bool watched = !server.RunsWindowsBuild();
    const pid_t program = server.ProgramPid();
    const std::set<pid_t> before = ProcessWatch::Threads(program);
    const int client = TestClient::Connect();
    ASSERT_GE(client, 0);
    pid_t connectionThread = 0;
    if (watched) {
        ASSERT_TRUE(ProcessWatch::WaitUntil(
            [&] {
                for (const pid_t thread : ProcessWatch::Threads(program)) {
                    if (!before.count(thread) && ProcessWatch::WaitsForInput(program, thread))
                        connectionThread = thread;
                }
                return connectionThread != 0;
            },
            std::chrono::milliseconds(TestClient::ServerWaitMs)))
            << "no new thread of the server waits for the request; the server "
            << (server.IsRunning() ? "runs: " : "has ended: ") << ProcessWatch::Describe(program)
            << "\nits standard error: " << server.ErrorOutput();
    }
    ASSERT_TRUE(TestClient::SendAll(client, "GET " + target + " HTTP/1.0\r\n\r\n"));
    const TestClient::TReceived answer = TestClient::Receive(client);
    ::close(client);
    EXPECT_EQ(answer.Bytes, page);
    EXPECT_EQ(answer.Ending, TestClient::TEnding::Closed) << TestClient::EndingName(answer.Ending);
    if (watched) {
        EXPECT_TRUE(ProcessWatch::WaitUntil([&] { return !ProcessWatch::Threads(program).count(connectionThread); },
                                            std::chrono::milliseconds(TestClient::ServerWaitMs)))
            << "the connection thread did not end";
    }
}

TEST(StartUp, PrintsBannerAndSocketStepsAndNothingMore)
{
    TServerProcess server;
    START_OR_SKIP(server);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    // A served client must not add a line while the mask hides thread
    // messages: not while it is taken and served (before the first marker's
    // line), nor when its finished thread is removed. That happens at the
    // latest in the Update that takes the first marker, which ends before
    // the one that takes the second marker begins.
    server.WriteDataFile("index.html", "hello");
    ASSERT_NO_FATAL_FAILURE(ServeOneClientToTheEnd(server, "/", "hello"));
    EXPECT_EQ(server.OutputUpToMarker(), TestData::StartOutput);
    EXPECT_EQ(server.OutputUpToMarker(), "");
    EXPECT_TRUE(server.IsRunning());
}

TEST(StartUp, FindsDataNextToTheExecutableWhateverTheWorkingDirectory)
{
    // The fixture starts the program from "/", far from its own folder.
    TServerProcess server;
    server.WriteDataFile("index.html", "found next to the executable");
    START_OR_SKIP(server);
    ASSERT_TRUE(server.WaitUntilListening());
    EXPECT_EQ(TestClient::Exchange("GET / HTTP/1.0\r\n\r\n").Received, "found next to the executable");
}

TEST(StartUp, PortTakenShowsOnlyTheCreatedSocketAndKeepsRunning)
{
    TServerProcess server;
    TServerProcess::TOptions options;
    options.TakePortFirst = true;
    START_OR_SKIP(server, options);
    ASSERT_TRUE(server.WaitForOutput("Socket.Create() OK!\r\n")) << server.Output();
    // With no port, no request can show that the server has gone on; the
    // processor time it spends after that line can: whatever start-up still
    // had to print is printed within microseconds of it, and then the main
    // loop spins. Killed then, the program has printed all it will.
    EXPECT_TRUE(server.WaitForProcessorTime(std::chrono::milliseconds(300)))
        << "the server did not run on; standard error: " << server.ErrorOutput();
    EXPECT_TRUE(server.IsRunning());
    server.Stop();
    EXPECT_EQ(server.Output(), Banner + "Socket.Create() OK!\r\n");
}

TEST(StartUp, UnwritableStandardOutputEndsWithStatusMinusOne)
{
    TServerProcess server;
    TServerProcess::TOptions options;
    options.StandardOutputPath = "/dev/full";
    START_OR_SKIP(server, options);
    const auto status = server.WaitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_EQ(server.ErrorOutput(), "Error writing to stream");
}

// Reads the FIFO into text until done holds, or timeoutMs passes.
template <class TDone>
bool ReadWhile(int handle, std::string& text, TDone done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd entry{handle, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(handle, buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

bool ReadUntil(int handle, std::string& text, const std::string& expected, int timeoutMs)
{
    return ReadWhile(handle, text, [&] { return text.find(expected) != std::string::npos; }, timeoutMs);
}


int ThreadsOf(pid_t pid)
{
    return static_cast<int>(ProcessStatusField(pid, "Threads"));
}

// The shapes standard output and the place around the server can take. In
// each, no write may wait on a stopped reader longer than the log's bound:
// a pipe that is blocking or, as a program can inherit it, non-blocking; a
// pipe the server cannot open again because it runs as another user than
// the pipe's owner; a descriptor table with no room to open anything once
// clients are in; no /proc to open standard output again through.
struct TOutputShape {
    const char* Name;
    bool NonBlocking = false;
    std::optional<unsigned> User;
    std::optional<unsigned> OpenFileRoom;
    bool WithoutProc = false;
};

// Limits the process's open descriptors, soft and hard, so that exactly room
// more can be opened. The limit bounds a descriptor's number, not how many
// are open, and a process can hold numbers far above the rest (inherited
// from whatever started the test): the limit is set just past the room-th
// free number, and what is held above it stays open and takes no room.
bool LimitOpenFiles(pid_t pid, unsigned room)
{
    std::error_code failed;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", failed);
    if (failed)
        return false;
    std::set<rlim_t> held;
    for (const auto& entry : entries)
        held.insert(static_cast<rlim_t>(std::stoul(entry.path().filename().string())));
    rlim_t below = 0;
    for (unsigned free = 0; free < room || held.count(below) != 0; ++below) {
        if (held.count(below) == 0)
            ++free;
    }
    const rlimit limit{below, below};
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

constexpr unsigned Nobody = 65534;

// Set once the server has served its first client: two clients, or a client
// and its file, and nothing is left to open.
constexpr unsigned TightFileRoom = 2;

const TOutputShape OutputShapes[] = {
    {"Blocking", false, std::nullopt, std::nullopt, false},
    {"NonBlocking", true, std::nullopt, std::nullopt, false},
    {"AnotherUsersPipe", false, Nobody, std::nullopt, false},
    {"FullDescriptorTable", false, std::nullopt, TightFileRoom, false},
    {"NoProc", false, std::nullopt, std::nullopt, true},
};

// The reader of standard output stops reading while clients keep asking for
// missing files with long targets. No client may be held for it, no thread
// may wait on it for long, and once the reader reads again, every line that
// comes is whole and the lines that could not wait are counted.
class StoppedConsoleReader : public testing::TestWithParam<TOutputShape> {};

TEST_P(StoppedConsoleReader, HoldsNoClientSplicesNoLineAndCountsWhatItDropped)
{
    const TOutputShape& shape = GetParam();
    TServerProcess server;
    const std::string console = (server.Folder() / "console").string();
    ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
    const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The smallest pipe: three lines fill it, and the rest must wait.
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    TServerProcess::TOptions options;
    options.StandardOutputPath = console;
    options.NonBlockingOutput = shape.NonBlocking;
    options.User = shape.User;
    options.WithoutProc = shape.WithoutProc;
    START_OR_SKIP(server, options);
    std::string printed;
    ASSERT_TRUE(ReadUntil(reader, printed, "Socket.Listen() OK!\r\n", TestClient::ServerWaitMs))
        << printed << server.ErrorOutput();
    // The main thread, the writer of standard output, and any a sanitizer's
    // runtime starts with the first connection thread: one request like the
    // clients' below served first, and the count taken once its connection
    // thread has ended. The descriptor table is filled only then. The
    // undefined-behaviour sanitizer checks each polymorphic type the first
    // time it meets one, through a pipe it opens: in a full table that check
    // fails and reports a fault that is not there, ending the process. What
    // the process keeps from its first client on is counted among what it
    // holds, too.
    ASSERT_NO_FATAL_FAILURE(ServeOneClientToTheEnd(server, "/first", ""));
    const int idleThreads = ThreadsOf(server.Pid());
    if (shape.OpenFileRoom) {
        ASSERT_TRUE(LimitOpenFiles(server.Pid(), *shape.OpenFileRoom));
    }

    constexpr int Clients = 40;
    const auto lineFor = [](int index) {
        const char letter = static_cast<char>('a' + index % 26);
        return "File not found 'data/" + std::string(1019, letter) + "[... 58981 more characters]'.\r\n";
    };
    // Ten at a time, so that the listen queue of 5 turns none away.
    constexpr int Senders = 10;
    std::vector<std::thread> threads;
    std::atomic<int> connected{0}, held{0};
    std::atomic<bool> failing{false};
    for (int sender = 0; sender < Senders; ++sender) {
        threads.emplace_back([sender, &connected, &held, &failing] {
            for (int index = sender; index < Clients && !failing; index += Senders) {
                const std::string target = "/" + std::string(60'000, static_cast<char>('a' + index % 26));
                const auto exchange = TestClient::Exchange("GET " + target + " HTTP/1.0\r\n\r\n");
                connected += exchange.Connected ? 1 : 0;
                // A client held for the reader would be kept silent for as
                // long as the reader is stopped; Exchange gives up after
                // TestClient::ServerWaitMs of silence.
                held += exchange.Connected && !exchange.Closed ? 1 : 0;
                // Once one client was held, or could not connect at all, the
                // rest would only add the same wait each, past the test's
                // time limit: the failure is told instead.
                if (!exchange.Connected || !exchange.Closed)
                    failing = true;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(connected.load(), Clients) << "clients could not connect";
    EXPECT_EQ(held.load(), 0) << "clients were held while the reader was stopped";
    // A line waits at most a second for the reader; the rest is room for a
    // loaded machine.
    int threadsLeft = -1;
    ProcessWatch::WaitUntil([&] { return (threadsLeft = ThreadsOf(server.Pid())) == idleThreads; },
                            std::chrono::seconds(15));
    EXPECT_EQ(threadsLeft, idleThreads) << "threads still wait for the stopped reader";
    EXPECT_TRUE(server.IsRunning()) << server.ErrorOutput();

    // The reader reads again; one more line tells how many were dropped.
    // It reads while that line is asked for: the line handed over last
    // still waits for room, and the next finds no room before the reader.
    printed.clear();
    std::thread last([] { TestClient::Exchange("GET /last HTTP/1.0\r\n\r\n"); });
    const bool counted = ReadUntil(reader, printed, "not taking them.\r\n", TestClient::ServerWaitMs);
    last.join();
    ASSERT_TRUE(counted) << printed.substr(0, 2000);
    int whole = 0, dropped = -1;
    for (std::size_t start = 0; start < printed.size();) {
        const std::size_t end = printed.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        const std::string line = printed.substr(start, end + 2 - start);
        start = end + 2;
        if (line == "File not found 'data/first'.\r\n" || line == "File not found 'data/last'.\r\n")
            continue;
        if (std::sscanf(line.c_str(), "Log: %d lines dropped", &dropped) == 1)
            continue;
        const int index = line.size() > 22 ? line[21] - 'a' : -1;
        EXPECT_EQ(line, lineFor(index)) << "a line holds bytes of another";
        ++whole;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(whole + dropped, connected.load())
        << whole << " whole lines and " << dropped << " counted as dropped";
    server.Stop();
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, StoppedConsoleReader, testing::ValuesIn(OutputShapes),
                         [](const testing::TestParamInfo<TOutputShape>& shape) { return shape.param.Name; });

} // namespace
