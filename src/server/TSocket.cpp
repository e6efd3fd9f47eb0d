/*
 * Wraps one socket handle with the state that SocketApi's calls need from one call to the next:
 * receive deadline, receive credit and time-out flags. A timed-out receive or send makes every
 * later one of its kind answer 0 at once. Close picks an abort, a half-close with drained input,
 * or a plain close, and each path leaves the handle invalid.
 */
#include "server/TSocket.h"

#include <chrono>

TSocket::TSocket(SocketApi::THandle handle, int idleTimeoutMs)
    : Handle(handle), IdleTimeout(idleTimeoutMs)
{
}

TSocket::~TSocket()
{
    Close();
}

std::int32_t TSocket::ConnectedCheck()
{
    if (!IsOpen())
        return 0;
    // A failed poll or one finding nothing counts as connected; readable with 0 bytes waiting is
    // taken as the client having closed.
    if (!SocketApi::PollReadable(Handle, 0) || SocketApi::BytesWaiting(Handle) > 0)
        return 1;
    Close();
    return 0;
}

std::size_t TSocket::Receive(void* buffer, std::size_t size)
{
    if (!IsOpen() || InputTimedOut)
        return 0;
    bool timedOut = false;
    const std::size_t received = SocketApi::Receive(Handle, buffer, size, IdleTimeout, timedOut, ReceiveDeadline,
                                                         &ReceiveCredit);
    InputTimedOut = timedOut;
    return received;
}

std::size_t TSocket::Send(const void* buffer, std::size_t size, bool moreFollows)
{
    if (!IsOpen() || OutputTimedOut)
        return 0;
    bool timedOut = false;
    const std::size_t taken = SocketApi::Send(Handle, buffer, size, IdleTimeout, timedOut, moreFollows);
    OutputTimedOut = timedOut;
    SentAny = SentAny || taken > 0;
    return taken;
}

void TSocket::Close()
{
    if (!IsOpen())
        return;
    if (OutputTimedOut) {
        Abort();
        return;
    }
    // With nothing sent there is no reply for a reset to discard, so no drain is needed.
    if (SentAny) {
        SocketApi::ShutdownSend(Handle);
        DrainInput();
    }
    SocketApi::Close(Handle);
    Handle = SocketApi::InvalidHandle;
}

void TSocket::Abort()
{
    if (!IsOpen())
        return;
    SocketApi::Abort(Handle);
    SocketApi::Close(Handle);
    Handle = SocketApi::InvalidHandle;
}

void TSocket::DrainInput()
{
    const auto deadline = SocketApi::TClock::now() + std::chrono::milliseconds(CloseDrainMs);
    char discard[4096];
    bool timedOut = false;
    // Receive looks at the deadline after every receive, so a client that
    // never stops sending cannot hold the drain for ever.
    while (SocketApi::Receive(Handle, discard, sizeof discard, CloseDrainMs, timedOut, deadline, &ReceiveCredit) > 0) {
    }
}
