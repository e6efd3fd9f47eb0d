#pragma once

#include <cstdint>
#include <string>
#include <utility>

// Loopback clients and socket pairs for tests. Every wait is bounded.
namespace TestClient {

// Connects to 127.0.0.1:port, retrying a refused or reset connect for a few
// seconds (the listen backlog is small). -1 when it never connects.
int Connect(std::uint16_t port = 80);

// Sends every byte; false when the peer stops taking them.
bool SendAll(int handle, const std::string& bytes);

// Reads until the peer closes (true) or timeoutMs passes without a byte (false).
bool ReadUntilClosed(int handle, std::string& received, int timeoutMs = 20'000);

struct TExchange {
    bool Connected = false;
    bool Closed = false; // the server closed the connection in time
    std::string Received;
};

// One request on a connection of its own: connect, send, read until closed.
TExchange Exchange(const std::string& request, std::uint16_t port = 80);

// A connected pair of stream sockets; both ends are the caller's to close.
std::pair<int, int> SocketPair();

// A connected pair of TCP sockets over loopback, on an ephemeral port:
// {the accepted side, the connecting side}. {-1, -1} on failure.
std::pair<int, int> LoopbackPair();

// Ends the connection with a reset instead of an orderly close.
void CloseWithReset(int handle);

} // namespace TestClient
