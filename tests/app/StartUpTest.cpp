// The real executable: what it prints when it starts, and how it ends when it cannot print.

#include "support/TServerProcess.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

const std::string Banner = "Pellmoor v1.1 -Multithreaded\r\n"
                           "Created by The Pellmoor Team (team@pellmoor.example)\r\n"
                           "\r\n";

TEST(StartUp, PrintsBannerAndSocketStepsAndNothingMore)
{
    TServerProcess server;
    START_OR_SKIP(server);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    // A served client must not add a line while the mask hides thread messages.
    server.WriteDataFile("index.html", "hello");
    EXPECT_EQ(TestClient::Exchange("GET / HTTP/1.0\r\n\r\n").Received, "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Output(), Banner + "Socket.Create() OK!\r\n"
                                        "Socket.Bind( 80 ) OK!\r\n"
                                        "Socket.Listen() OK!\r\n");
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

} // namespace
