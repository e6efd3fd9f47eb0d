#include "server/TSocketCalls.h"

#include <algorithm>
#include <climits>
#include <winsock2.h>

namespace {

using TFailure = TSocketCalls::TFailure;

SOCKET Native(SocketApi::THandle handle)
{
    return static_cast<SOCKET>(handle);
}

TFailure Why()
{
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR)
        return TFailure::Interrupted;
    return error == WSAEWOULDBLOCK ? TFailure::WouldBlock : TFailure::Other;
}

// One call takes at most what an int counts.
int CallSize(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

std::ptrdiff_t SystemReceive(SocketApi::THandle handle, void* buffer, std::size_t size, TFailure& why)
{
    const int received = ::recv(Native(handle), static_cast<char*>(buffer), CallSize(size), 0);
    if (received == SOCKET_ERROR)
        why = Why();
    return received;
}

// Windows takes a whole send into its buffer once a poll has found room
// there, so this does not wait for the peer to read. It has no hint for more
// to follow, and raises no signal.
std::ptrdiff_t SystemSend(SocketApi::THandle handle, const void* buffer, std::size_t size, bool /*moreFollows*/,
                          TFailure& why)
{
    const int sent = ::send(Native(handle), static_cast<const char*>(buffer), CallSize(size), 0);
    if (sent == SOCKET_ERROR)
        why = Why();
    return sent;
}

int SystemPoll(SocketApi::THandle handle, TSocketCalls::TEvent event, int timeoutMs, TFailure& why)
{
    WSAPOLLFD entry{};
    entry.fd = Native(handle);
    entry.events = event == TSocketCalls::TEvent::Readable ? POLLRDNORM : POLLWRNORM;
    const int ready = ::WSAPoll(&entry, 1, timeoutMs);
    if (ready == SOCKET_ERROR)
        why = Why();
    return ready;
}

int SystemBytesWaiting(SocketApi::THandle handle, std::int32_t& count)
{
    u_long waiting = 0;
    if (::ioctlsocket(Native(handle), FIONREAD, &waiting) != 0)
        return -1;
    count = static_cast<std::int32_t>(std::min<u_long>(waiting, INT32_MAX));
    return 0;
}

void SystemShutdownSend(SocketApi::THandle handle)
{
    ::shutdown(Native(handle), SD_SEND);
}

void SystemClose(SocketApi::THandle handle)
{
    ::closesocket(Native(handle));
}

} // namespace

// Sockets stay in the mode the system gives them (blocking), as on POSIX, and
// no option is set on them: so a receive or send waits unless a poll came
// first, and nothing short of the linger option drops a connection with a
// reset (the close frees the handle and the thread all the same).
const TSocketCalls TSocketCalls::System = {
    .PollFirst = true,
    .Receive = &SystemReceive,
    .Send = &SystemSend,
    .Poll = &SystemPoll,
    .BytesWaiting = &SystemBytesWaiting,
    .ShutdownSend = &SystemShutdownSend,
    .Abort = nullptr,
    .Close = &SystemClose,
};
