#include "server/SocketApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>

// The Windows socket calls over a real loopback connection.
namespace {

using namespace std::chrono_literals;

// A connected pair on 127.0.0.1: Ours is the server's end, Peer the client's.
class TSocketApiWindows : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SocketApi::StartLibrary()); }

    void SetUp() override
    {
        const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listening, INVALID_SOCKET);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(::listen(listening, 1), 0);
        Peer = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(Peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        Ours = SocketApi::Accept(static_cast<SocketApi::THandle>(listening));
        ::closesocket(listening);
        ASSERT_NE(Ours, SocketApi::InvalidHandle);
    }

    void TearDown() override
    {
        if (Ours != SocketApi::InvalidHandle)
            SocketApi::Close(Ours);
        if (Peer != INVALID_SOCKET)
            ::closesocket(Peer);
    }

    void PeerSends(const std::string& bytes)
    {
        ASSERT_EQ(::send(Peer, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
    }

    // Waits, bounded, until the bytes have reached our end.
    void AwaitWaiting(std::int32_t count)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 120s;
        while (SocketApi::BytesWaiting(Ours) < count && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(SocketApi::BytesWaiting(Ours), count);
    }

    SocketApi::THandle Ours = SocketApi::InvalidHandle;
    SOCKET Peer = INVALID_SOCKET;
};

TEST_F(TSocketApiWindows, ReceivesOneByteAtATimeAndCountsWhatWaits)
{
    PeerSends("GET");
    AwaitWaiting(3);
    EXPECT_TRUE(SocketApi::PollReadable(Ours, 0));
    std::string got;
    for (int i = 0; i < 3; ++i) {
        char byte = 0;
        bool timedOut = true;
        ASSERT_EQ(SocketApi::Receive(Ours, &byte, 1, 120'000, timedOut), 1u);
        EXPECT_FALSE(timedOut);
        got += byte;
    }
    EXPECT_EQ(got, "GET");
    EXPECT_EQ(SocketApi::BytesWaiting(Ours), 0);
    EXPECT_FALSE(SocketApi::PollReadable(Ours, 0));
}

TEST_F(TSocketApiWindows, ASilentPeerTimesOutAndBytesPastTheDeadlineCountAsATimeOut)
{
    // On a thread of its own, so that a receive stuck in the system's call
    // (made before a poll found a byte) fails here instead of hanging: the
    // sockets are closed under it, which ends the call.
    std::promise<bool> result;
    auto ended = result.get_future();
    std::thread receiver([&] {
        char silent = 0;
        bool silentTimedOut = false;
        SocketApi::Receive(Ours, &silent, 1, 20, silentTimedOut);
        result.set_value(silentTimedOut);
    });
    const bool returned = ended.wait_for(60s) == std::future_status::ready;
    if (!returned) {
        ::closesocket(Peer);
        Peer = INVALID_SOCKET;
        SocketApi::Close(Ours);
        Ours = SocketApi::InvalidHandle;
    }
    receiver.join();
    ASSERT_TRUE(returned) << "the receive waited in the system's call past its 20 ms: no poll came first";
    EXPECT_TRUE(ended.get());

    char byte = 0;
    bool timedOut = false;
    PeerSends("x");
    AwaitWaiting(1);
    timedOut = false;
    EXPECT_EQ(SocketApi::Receive(Ours, &byte, 1, 120'000, timedOut, SocketApi::TClock::now() - 1ms), 0u);
    EXPECT_TRUE(timedOut);
}

TEST_F(TSocketApiWindows, APeerThatClosedReadsAsEndOfInputNotATimeOut)
{
    ::closesocket(Peer);
    Peer = INVALID_SOCKET;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (!SocketApi::PollReadable(Ours, 0) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    // Readable with nothing waiting: what the connected check takes for a client gone.
    EXPECT_TRUE(SocketApi::PollReadable(Ours, 0));
    EXPECT_EQ(SocketApi::BytesWaiting(Ours), 0);
    char byte = 0;
    bool timedOut = true;
    EXPECT_EQ(SocketApi::Receive(Ours, &byte, 1, 120'000, timedOut), 0u);
    EXPECT_FALSE(timedOut);
}

TEST_F(TSocketApiWindows, SendsAWholeMebibyteToAPeerThatReads)
{
    const std::string block(1 << 20, 'p');
    std::string received;
    std::thread reader([this, &received] {
        char buffer[65536];
        for (int got; (got = ::recv(Peer, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
    });
    bool timedOut = true;
    EXPECT_EQ(SocketApi::Send(Ours, block.data(), block.size(), 120'000, timedOut), block.size());
    EXPECT_FALSE(timedOut);
    SocketApi::ShutdownSend(Ours);
    reader.join();
    EXPECT_EQ(received, block);
}

TEST_F(TSocketApiWindows, APeerThatStopsReadingEndsTheSendWithATimeOut)
{
    // Chunks as the file response sends them, until the peer's window and
    // our buffer are full and a chunk waits out the time-out.
    const std::vector<char> chunk(4096, 'q');
    bool timedOut = false;
    std::size_t total = 0;
    for (int sends = 0; sends < 100'000 && !timedOut; ++sends)
        total += SocketApi::Send(Ours, chunk.data(), chunk.size(), 200, timedOut);
    EXPECT_TRUE(timedOut) << total << " bytes taken";
}

} // namespace
