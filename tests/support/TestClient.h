#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Loopback clients and socket pairs for tests, and the one set of bounded
// send and receive loops they all use. Every wait is bounded.
namespace TestClient {

// The longest a test's client waits for the other side to take or give a byte
// before it gives up: long enough for a slow, shared machine, where a thread
// may wait tens of seconds for a core, short enough that a hang ends its test.
inline constexpr int PeerWaitMs = 120'000;

// The longest a client of the real server waits for the connect, the first
// byte of the answer or the next one. A hang guard only, never a measure of
// speed: with a listen backlog of 5, a client in a burst whose handshake the
// kernel dropped is tried again after 1, 2, 4, 8, 16 and 32 s before the
// server can take it, and a loaded machine adds to that.
inline constexpr int ServerWaitMs = 120'000;

// Connects to 127.0.0.1:port, trying again after a refused or reset connect,
// for at most timeoutMs in all. -1 when it never connects.
int Connect(std::uint16_t port = 80, int timeoutMs = ServerWaitMs);

// Sends the bytes until all are taken, the other side takes nothing for
// timeoutMs, or the connection fails (errno then tells why); returns how many
// were taken. Never raises SIGPIPE.
std::size_t Send(int handle, std::string_view bytes, int timeoutMs = PeerWaitMs);
// Send, true when every byte was taken.
bool SendAll(int handle, std::string_view bytes, int timeoutMs = PeerWaitMs);

// How a receive ended, as the client sees it.
enum class TEnding { Enough, Closed, Reset, Silent };
const char* EndingName(TEnding ending);

struct TReceived {
    std::string Bytes;
    TEnding Ending = TEnding::Silent;
};

inline constexpr std::size_t Everything = static_cast<std::size_t>(-1);

// Receives until wanted bytes have come (Enough), the other side closes
// (Closed) or fails (Reset), or nothing comes for timeoutMs (Silent). With
// slowly on, reads in small pieces with short pauses, as a client on a slow
// line would.
TReceived Receive(int handle, int timeoutMs = PeerWaitMs, std::size_t wanted = Everything, bool slowly = false);

// Appends what comes until the other side closes (true), fails or falls
// silent for timeoutMs (false).
bool ReadUntilClosed(int handle, std::string& received, int timeoutMs = PeerWaitMs);

struct TExchange {
    bool Connected = false;
    bool Closed = false; // the server closed the connection in time
    std::string Received;
};

// One request on a connection of its own: connect, send, read until closed,
// each step waiting at most ServerWaitMs.
TExchange Exchange(const std::string& request, std::uint16_t port = 80);

// A connected pair of stream sockets; both ends are the caller's to close.
std::pair<int, int> SocketPair();

// A connected pair of TCP sockets over loopback, on an ephemeral port:
// {the accepted side, the connecting side}. {-1, -1} on failure.
std::pair<int, int> LoopbackPair();

// Ends the connection with a reset instead of an orderly close.
void CloseWithReset(int handle);

} // namespace TestClient
