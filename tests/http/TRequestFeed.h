#pragma once

#include "server/TSocket.h"
#include "support/TestClient.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// How long the server end waits for a byte that never comes. Far below the
// real idle time-out, so that a reader asking for more than was sent fails its
// test in seconds instead of holding it for a minute.
inline constexpr int FeedIdleTimeoutMs = 10'000;

// A socket pair: the server end is a TSocket for a session to read, the client
// end sends request bytes from a thread of its own, so that a request bigger
// than the socket buffer can be read while it is still being sent.
class TRequestFeed {
public:
    std::shared_ptr<TSocket> ServerSocket;
    int ClientHandle = -1;

    TRequestFeed()
    {
        const auto [server, client] = TestClient::SocketPair();
        ClientHandle = client;
        ServerSocket = std::make_shared<TSocket>(server, FeedIdleTimeoutMs);
    }

    ~TRequestFeed()
    {
        // Closing the server end first makes a sender stuck on a full buffer
        // fail at once, so the join below cannot hang.
        ServerSocket->Close();
        WaitSent();
        ::close(ClientHandle);
    }

    TRequestFeed(const TRequestFeed&) = delete;
    TRequestFeed& operator=(const TRequestFeed&) = delete;

    // Sends the bytes cut at the given positions, pausing between pieces so
    // that each arrives on its own, then ends the client's sending direction
    // when endInput is set (the end of input the reader sees after the last byte).
    void Send(std::string bytes, bool endInput = true, std::vector<std::size_t> cuts = {})
    {
        Sender = std::thread([this, bytes = std::move(bytes), endInput, cuts = std::move(cuts)] {
            std::size_t start = 0;
            for (const std::size_t cut : cuts) {
                TestClient::SendAll(ClientHandle, bytes.substr(start, cut - start));
                start = cut;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            TestClient::SendAll(ClientHandle, bytes.substr(start));
            if (endInput)
                ::shutdown(ClientHandle, SHUT_WR);
        });
    }

    void WaitSent()
    {
        if (Sender.joinable())
            Sender.join();
    }

    // The bytes still waiting at the server end, left where they are. Only
    // meaningful after WaitSent.
    std::string Unread() const
    {
        if (!ServerSocket->IsOpen())
            return {};
        std::string waiting(256 * 1024, '\0');
        const ssize_t got =
            ::recv(ServerSocket->NativeHandle(), waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
        waiting.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return waiting;
    }

private:
    std::thread Sender;
};
