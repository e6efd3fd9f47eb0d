/*
 * Wraps one socket handle with an idle timeout on each receive and send. A timed-out receive ends
 * input and a timed-out send ends output, after which calls in that direction return 0. Close,
 * which the destructor also runs, drains input for a while once anything has been sent.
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
    // A readable socket with no bytes waiting means the peer closed its side, so the socket is
    // closed and 0 returned.
    if (!SocketApi::PollReadable(Handle, 0) || SocketApi::BytesWaiting(Handle) > 0)
        return 1;
    Close();
    return 0;
}

std::size_t TSocket::Receive(void* buffer, std::size_t size)
{
    if (!IsOpen() || InputEnded)
        return 0;
    bool timedOut = false;
    const std::size_t received = SocketApi::Receive(Handle, buffer, size, IdleTimeout, timedOut);
    if (timedOut)
        InputEnded = true;
    return received;
}

std::size_t TSocket::Send(const void* buffer, std::size_t size, bool moreFollows)
{
    if (!IsOpen() || OutputEnded)
        return 0;
    bool timedOut = false;
    const std::size_t taken = SocketApi::Send(Handle, buffer, size, IdleTimeout, timedOut, moreFollows);
    OutputEnded = timedOut;
    SentAny = SentAny || taken > 0;
    return taken;
}

void TSocket::Close()
{
    if (!IsOpen())
        return;
    if (SentAny) {
        SocketApi::ShutdownSend(Handle);
        DrainInput();
    }
    SocketApi::Close(Handle);
    Handle = SocketApi::InvalidHandle;
}

void TSocket::DrainInput()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(CloseDrainMs);
    char discard[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Stops at the CloseDrainMs deadline, or earlier when a receive yields nothing.
        if (left.count() <= 0)
            return;
        bool timedOut = false;
        if (SocketApi::Receive(Handle, discard, sizeof discard, static_cast<int>(left.count()), timedOut) == 0)
            return;
    }
}
