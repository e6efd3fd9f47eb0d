#include "server/SocketApi.h"

#include <algorithm>
#include <climits>
#include <winsock2.h>

// Sockets stay in the mode the system gives them (blocking), as on POSIX, and
// no option is set on them. Windows has no per-call "don't wait" flag, so
// every receive and send is preceded by a poll with the time-out in force:
// once the poll says the socket is ready, the call returns at once.
namespace SocketApi {

namespace {

SOCKET Native(THandle handle)
{
    return static_cast<SOCKET>(handle);
}

enum class TPoll { Ready, TimedOut, Failed };

TPoll PollOnce(THandle handle, short events, int timeoutMs)
{
    WSAPOLLFD entry{};
    entry.fd = Native(handle);
    entry.events = events;
    const int ready = ::WSAPoll(&entry, 1, timeoutMs);
    if (ready > 0)
        return TPoll::Ready;
    return ready == 0 ? TPoll::TimedOut : TPoll::Failed;
}

// One call takes at most what an int counts.
int CallSize(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

bool PassedDeadline(TClock::time_point deadline)
{
    return deadline != NoDeadline && TClock::now() >= deadline;
}

} // namespace

bool StartLibrary()
{
    WSADATA details;
    return ::WSAStartup(MAKEWORD(2, 2), &details) == 0;
}

THandle CreateTcp()
{
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
    return handle == INVALID_SOCKET ? InvalidHandle : static_cast<THandle>(handle);
}

bool Bind(THandle handle, std::int32_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    return ::bind(Native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(THandle handle, int backlog)
{
    return ::listen(Native(handle), backlog) == 0;
}

bool PollReadable(THandle handle, int timeoutMs)
{
    return PollOnce(handle, POLLRDNORM, timeoutMs) == TPoll::Ready;
}

THandle Accept(THandle listening)
{
    const SOCKET handle = ::accept(Native(listening), nullptr, nullptr);
    return handle == INVALID_SOCKET ? InvalidHandle : static_cast<THandle>(handle);
}

std::size_t Receive(THandle handle, void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                    TClock::time_point deadline)
{
    timedOut = false;
    const int waitMs = WaitBudgetMs(timeoutMs, deadline);
    const TPoll poll = waitMs == 0 ? TPoll::TimedOut : PollOnce(handle, POLLRDNORM, waitMs);
    if (poll == TPoll::TimedOut) {
        timedOut = true;
        return 0;
    }
    // A poll that failed told us nothing, and a receive on a blocking socket
    // could then wait without bound: it counts as a failed receive.
    if (poll == TPoll::Failed)
        return 0;
    const int received = ::recv(Native(handle), static_cast<char*>(buffer), CallSize(size), 0);
    if (received > 0 && PassedDeadline(deadline)) {
        // Taken too late to count, however fast the bytes came (see the header).
        timedOut = true;
        return 0;
    }
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

std::size_t Send(THandle handle, const void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                 bool /*moreFollows*/)
{
    timedOut = false;
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t taken = 0;
    while (taken < size) {
        const TPoll poll = PollOnce(handle, POLLWRNORM, timeoutMs);
        if (poll != TPoll::Ready) {
            timedOut = poll == TPoll::TimedOut;
            break;
        }
        // Windows takes a whole send into its buffer once the poll has found
        // room there, so this does not wait for the peer to read.
        const int sent = ::send(Native(handle), bytes + taken, CallSize(size - taken), 0);
        if (sent <= 0)
            break;
        taken += static_cast<std::size_t>(sent);
    }
    return taken;
}

std::int32_t BytesWaiting(THandle handle)
{
    u_long count = 0;
    if (::ioctlsocket(Native(handle), FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::int32_t>(std::min<u_long>(count, INT32_MAX));
}

void ShutdownSend(THandle handle)
{
    ::shutdown(Native(handle), SD_SEND);
}

void Abort(THandle /*handle*/)
{
    // Nothing short of the linger option drops a connection at once here; the
    // close that follows frees the handle and the thread, as on POSIX.
}

void Close(THandle handle)
{
    ::closesocket(Native(handle));
}

} // namespace SocketApi
