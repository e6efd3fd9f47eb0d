// The real executable: what it prints when it starts, and how it ends when it cannot print.

#include "support/TServerProcess.h"
#include "support/TestData.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TestData::Banner;

TEST(StartUp, PrintsBannerAndSocketStepsAndNothingMore)
{
    TServerProcess server;
    START_OR_SKIP(server);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    // A served client must not add a line while the mask hides thread messages.
    server.WriteDataFile("index.html", "hello");
    EXPECT_EQ(TestClient::Exchange("GET / HTTP/1.0\r\n\r\n").Received, "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Output(), TestData::StartOutput);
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
    ASSERT_TRUE(server.WaitForOutput("Socket.Create() OK!\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.Output(), Banner + "Socket.Create() OK!\r\n");
    EXPECT_TRUE(server.IsRunning());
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

bool ReadCount(int handle, std::string& text, std::size_t count, int timeoutMs)
{
    return ReadWhile(handle, text, [&] { return text.size() >= count; }, timeoutMs);
}

TEST(StartUp, ANonBlockingStandardOutputThatFallsBehindLosesNoLine)
{
    // The reader of standard output stops reading while long lines are logged:
    // a non-blocking output then answers "try again", which is a wait, not a
    // failure, and every line must still arrive whole.
    TServerProcess server;
    const std::string console = (server.Folder() / "console").string();
    ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
    const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TServerProcess::TOptions options;
    options.StandardOutputPath = console;
    options.NonBlockingOutput = true;
    START_OR_SKIP(server, options);
    std::string printed;
    ASSERT_TRUE(ReadUntil(reader, printed, "Socket.Listen() OK!\r\n", TestClient::ServerWaitMs)) << printed;

    // Each line is most of a pipe's capacity, so the second already waits.
    constexpr int Lines = 6;
    std::vector<int> clients;
    std::string expected;
    for (int index = 0; index < Lines; ++index) {
        const std::string target = "/" + std::string(60'000, static_cast<char>('a' + index));
        expected += "File not found 'data" + target + "'.\r\n";
        const int client = TestClient::Connect();
        ASSERT_GE(client, 0);
        clients.push_back(client);
        EXPECT_TRUE(TestClient::SendAll(client, "GET " + target + " HTTP/1.0\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.IsRunning()) << server.ErrorOutput();

    printed.clear();
    ReadCount(reader, printed, expected.size(), TestClient::ServerWaitMs);
    // Lines of different threads may interleave (nothing locks the console),
    // but no byte may be lost or doubled.
    EXPECT_EQ(printed.size(), expected.size());
    std::sort(printed.begin(), printed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(printed == expected) << "bytes of the lines were lost or changed";
    for (const int client : clients)
        ::close(client);
    EXPECT_TRUE(server.IsRunning()) << server.ErrorOutput();
    server.Stop();
    ::close(reader);
}

} // namespace
