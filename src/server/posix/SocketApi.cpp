#include "server/SocketApi.h"

#include "server/posix/TSocketCalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace SocketApi {

namespace {

enum class TPoll { Ready, TimedOut, Failed };

// One poll of one socket, retried when a signal interrupts it. Its two callers
// treat a failed poll in opposite ways, each on purpose: WaitFor goes on as if
// the socket were ready, so that the receive or send it waited for reports the
// failure itself; PollReadable answers "not ready", so that a poll which told
// us nothing neither closes a connection (ConnectedCheck) nor accepts (Update).
TPoll PollOnce(THandle handle, short events, int timeoutMs)
{
    pollfd entry{static_cast<int>(handle), events, 0};
    for (;;) {
        const int ready = TSocketCalls::InUse->Poll(&entry, 1, timeoutMs);
        if (ready > 0)
            return TPoll::Ready;
        if (ready == 0)
            return TPoll::TimedOut;
        if (errno != EINTR)
            return TPoll::Failed;
    }
}

// Waits until the socket is ready for the given events; false on time-out.
bool WaitFor(THandle handle, short events, int timeoutMs)
{
    return PollOnce(handle, events, timeoutMs) != TPoll::TimedOut;
}

} // namespace

bool StartLibrary()
{
    return true;
}

THandle CreateTcp()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    return handle < 0 ? InvalidHandle : handle;
}

bool Bind(THandle handle, std::int32_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0;
}

bool Listen(THandle handle, int backlog)
{
    return ::listen(handle, backlog) >= 0;
}

bool PollReadable(THandle handle, int timeoutMs)
{
    return PollOnce(handle, POLLIN, timeoutMs) == TPoll::Ready;
}

THandle Accept(THandle listening)
{
    const int handle = ::accept(listening, nullptr, nullptr);
    return handle < 0 ? InvalidHandle : handle;
}

namespace {

// The monotonic clock as of the kernel's last tick (at most a few ms behind
// TClock, which is the same clock read exactly): read from memory the kernel
// shares with us, it costs a third of an exact read, which adds up when it
// follows every one-byte receive. A deadline is then seen a tick late at most.
TClock::time_point CoarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return TClock::time_point(std::chrono::duration_cast<TClock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// Nothing at all without a deadline.
bool PassedDeadline(TClock::time_point deadline)
{
    return deadline != NoDeadline && CoarseNow() >= deadline;
}

} // namespace

std::size_t Receive(THandle handle, void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                    TClock::time_point deadline)
{
    timedOut = false;
    // Try first without waiting: a request usually arrives whole, so the common
    // case costs one call and the poll is only paid when the client is slow.
    for (;;) {
        const ssize_t received = TSocketCalls::InUse->Receive(handle, buffer, size, MSG_DONTWAIT);
        if (received > 0 && PassedDeadline(deadline)) {
            // Taken too late to count, however fast the bytes came: a client
            // that keeps our queue full never makes us wait, so the deadline
            // is looked at on every receive, not only before a wait.
            timedOut = true;
            return 0;
        }
        if (received >= 0)
            return static_cast<std::size_t>(received);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        const int waitMs = WaitBudgetMs(timeoutMs, deadline);
        if (waitMs == 0 || !WaitFor(handle, POLLIN, waitMs)) {
            timedOut = true;
            return 0;
        }
    }
}

std::size_t Send(THandle handle, const void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                 bool moreFollows)
{
    timedOut = false;
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t taken = 0;
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
    while (taken < size) {
        const ssize_t sent = TSocketCalls::InUse->Send(handle, bytes + taken, size - taken, flags);
        if (sent > 0) {
            taken += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (!WaitFor(handle, POLLOUT, timeoutMs)) {
            timedOut = true;
            break;
        }
    }
    return taken;
}

std::int32_t BytesWaiting(THandle handle)
{
    int count = 0;
    if (TSocketCalls::InUse->BytesWaiting(handle, &count) < 0)
        return 0;
    return count;
}

void ShutdownSend(THandle handle)
{
    TSocketCalls::InUse->Shutdown(handle, SHUT_WR);
}

void Abort(THandle handle)
{
    // Connecting a TCP socket to the unspecified family dissolves the
    // connection: the kernel sends a reset and frees the send queue on the spot.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    TSocketCalls::InUse->Connect(handle, &unspecified, sizeof unspecified);
}

void Close(THandle handle)
{
    // Linux releases the descriptor even when close reports EINTR, so no retry.
    TSocketCalls::InUse->Close(handle);
}

} // namespace SocketApi
