#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The thin layer over the operating system's socket calls. Nothing above it
// includes platform socket headers. The rules are written once, in
// SocketApi.cpp: every call is made again when a signal interrupts it, so an
// interruption is never taken for end of input or a failed send, and what a
// connection calls goes through TSocketCalls, where a test can put a fake.
// The calls themselves are in the platform's files, which the build picks
// (posix/ or windows/SocketApi.cpp and TSocketCalls.cpp).
namespace SocketApi {

// Wide enough for a Windows SOCKET; -1 is both platforms' invalid handle.
using THandle = std::intptr_t;
inline constexpr THandle InvalidHandle = -1;

// Readies the platform's socket library before the first socket (Windows
// Sockets 2.2; nothing to do on POSIX). False when the library refused.
bool StartLibrary();

// A blocking IPv4 TCP socket; InvalidHandle on failure.
THandle CreateTcp();
// Binds to the wildcard address and port. No socket option is set first.
bool Bind(THandle handle, std::int32_t port);
// Every address of the host, in host order.
inline constexpr std::uint32_t AnyAddress = 0;
// The platform's call under Bind: one IPv4 address (host order) and port.
bool BindIpv4(THandle handle, std::uint32_t address, std::uint16_t port);
bool Listen(THandle handle, int backlog);
// Polls the one socket for readability; true when the poll reports it ready
// (readable, hung up or failed: whatever makes a read return at once). A poll
// that itself fails answers false.
bool PollReadable(THandle handle, int timeoutMs);
// Accepts one client without asking for its address; InvalidHandle on failure.
THandle Accept(THandle listening);

using TClock = std::chrono::steady_clock;
// No deadline at all: only the per-call time-out applies.
inline constexpr TClock::time_point NoDeadline = TClock::time_point::max();

// Receives up to size bytes, waiting at most timeoutMs for the first one and
// never past deadline. Returns the count received; 0 for end of input, a failed
// call or a time-out, which the caller tells apart only through timedOut.
// Bytes received at or after the deadline count as a time-out too, however
// fast they came: the clock is read after every receive that got bytes
// (CoarseNow: the deadline may be seen a few ms late).
// credit: where every receive must wait for a poll first (Windows), the count
// of bytes known to wait in the socket's queue, kept by the caller from one
// receive to the next: while it lasts, receives are made without a poll; when
// it runs out, the poll is followed by one FIONREAD query that sets it again.
// Left alone where receives are tried before any poll (POSIX), and nullptr
// keeps no count.
std::size_t Receive(THandle handle, void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                    TClock::time_point deadline = NoDeadline, std::size_t* credit = nullptr);
// The wait before the next receive: timeoutMs, cut short by the deadline; 0
// once the deadline has passed.
int WaitBudgetMs(int timeoutMs, TClock::time_point deadline);
// TClock's time, read as cheaply as the platform allows, since it follows
// every receive: on POSIX as of the kernel's last tick (a few ms behind at
// most), on Windows TClock itself.
TClock::time_point CoarseNow();

// Sends all size bytes unless the peer takes nothing for timeoutMs in a row
// (timedOut) or the connection fails; returns the count taken. Never raises SIGPIPE.
// moreFollows: the caller sends more at once, so the system may hold back a
// part-filled packet to fill it (MSG_MORE; Windows has no such hint and
// ignores it); the next send without it, or closing, pushes everything out.
// The bytes on the wire are the same.
std::size_t Send(THandle handle, const void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                 bool moreFollows = false);
// Bytes waiting to be received (FIONREAD); 0 when the query fails.
std::int32_t BytesWaiting(THandle handle);
// Ends our sending direction: the peer gets everything queued, then end of input.
void ShutdownSend(THandle handle);
// Drops the connection at once: the peer gets a reset, and whatever we had
// queued for it is thrown away instead of being kept by the kernel until the
// peer takes it. Sets no socket option. The handle stays ours to close.
// Windows offers no such call without the linger option: there the close
// that follows leaves the unsent tail to the system's own time-outs.
void Abort(THandle handle);
void Close(THandle handle);

} // namespace SocketApi
