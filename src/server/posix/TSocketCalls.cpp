/*
 * Fills the System table with POSIX socket calls. Every receive and send carries MSG_DONTWAIT, so
 * none of them waits, and PollFirst stays false. Each function returns the system's result
 * unchanged and sets why from errno only when that result is negative; otherwise why is left
 * untouched.
 */
#include "server/TSocketCalls.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TFailure = TSocketCalls::TFailure;

int Native(SocketApi::THandle handle)
{
    return static_cast<int>(handle);
}

TFailure Why()
{
    // The callers use Why right after the failing call, before anything else can overwrite errno.
    // EAGAIN and EWOULDBLOCK are compared separately because POSIX allows them to differ.
    if (errno == EINTR)
        return TFailure::Interrupted;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TFailure::WouldBlock : TFailure::Other;
}

std::ptrdiff_t SystemReceive(SocketApi::THandle handle, void* buffer, std::size_t size, TFailure& why)
{
    const ssize_t received = ::recv(Native(handle), buffer, size, MSG_DONTWAIT);
    if (received < 0)
        why = Why();
    return received;
}

std::ptrdiff_t SystemSend(SocketApi::THandle handle, const void* buffer, std::size_t size, bool moreFollows,
                    TFailure& why)
{
    // MSG_NOSIGNAL stops a send to a peer that has closed from raising SIGPIPE. MSG_MORE, set only
    // when moreFollows is true, lets the kernel hold the bytes back for the next send.
    const ssize_t sent =
        ::send(Native(handle), buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
    if (sent < 0)
        why = Why();
    return sent;
}

int SystemPoll(SocketApi::THandle handle, TSocketCalls::TEvent event, int timeoutMs, TFailure& why)
{
    // revents starts at 0. With one entry, a successful poll returns 1 when ready or 0 on
    // time-out.
    pollfd entry{Native(handle), static_cast<short>(event == TSocketCalls::TEvent::Readable ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0)
        why = Why();
    return ready;
}

int SystemBytesWaiting(SocketApi::THandle handle, std::int32_t& count)
{
    int waiting = 0;
    // On failure count keeps whatever it held before.
    if (::ioctl(Native(handle), FIONREAD, &waiting) < 0)
        return -1;
    count = waiting;
    return 0;
}

void SystemShutdownSend(SocketApi::THandle handle)
{
    ::shutdown(Native(handle), SHUT_WR);
}

void SystemAbort(SocketApi::THandle handle)
{
    // Connecting a TCP socket to the unspecified family dissolves the
    // connection: the kernel sends a reset and frees the send queue on the spot.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(Native(handle), &unspecified, sizeof unspecified);
}

void SystemClose(SocketApi::THandle handle)
{
    // Linux releases the descriptor even when close reports EINTR, so no retry.
    ::close(Native(handle));
}

} // namespace

// Abort is filled here, unlike on a platform that has no such call.
const TSocketCalls TSocketCalls::System = {
    .PollFirst = false,
    .Receive = &SystemReceive,
    .Send = &SystemSend,
    .Poll = &SystemPoll,
    .BytesWaiting = &SystemBytesWaiting,
    .ShutdownSend = &SystemShutdownSend,
    .Abort = &SystemAbort,
    .Close = &SystemClose,
};
