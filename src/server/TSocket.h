#pragma once

#include "server/SocketApi.h"

#include <cstddef>
#include <cstdint>

// A client that sends nothing, or takes none of our bytes, for this long in a
// row is treated as gone, so that a silent or stuck peer cannot hold its
// connection thread for ever.
inline constexpr int IdleTimeoutMs = 60'000;

// A client must have sent its whole request (request line, header lines and
// form body) within this long of being accepted; one that trickles bytes
// slowly enough never to trip the idle time-out is cut off here.
inline constexpr int RequestDeadlineMs = 60'000;

// How long closing a socket we wrote to waits for the client to finish sending,
// so that our reply is not thrown away by a reset (see Close).
inline constexpr int CloseDrainMs = 2'000;

// Owns one socket handle: open until the first Close, closed for good after.
// The accepted client socket is shared by the thread entry, the connection and
// its stream; closing it through any of them closes it for all.
class TSocket {
public:
    explicit TSocket(SocketApi::THandle handle, int idleTimeoutMs = IdleTimeoutMs);
    ~TSocket();
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    bool IsOpen() const { return Handle != SocketApi::InvalidHandle; }
    SocketApi::THandle NativeHandle() const { return Handle; }

    // 1 while the client may still send; 0 once the socket is closed or the
    // client has closed its side with nothing left to read, in which case the
    // socket is closed on the spot. Never waits and consumes no byte.
    std::int32_t ConnectedCheck();

    // One receive call for up to size bytes. 0 means end of input, a failure or
    // a time-out (see ReceiveTimedOut); after a time-out every later receive
    // answers 0 at once.
    std::size_t Receive(void* buffer, std::size_t size);

    // True once a receive has waited out the idle time-out or the receive
    // deadline: what came so far is not the whole of what the client meant to send.
    bool ReceiveTimedOut() const { return InputTimedOut; }

    // No receive waits past this moment, and no byte received at or after it
    // is delivered: either is a time-out.
    void SetReceiveDeadline(SocketApi::TClock::time_point deadline) { ReceiveDeadline = deadline; }

    // Sends the bytes like a blocking send: returns how many were taken, fewer
    // than size only when the connection failed or the client stopped taking.
    // After a time-out every later send answers 0 at once. moreFollows as for
    // SocketApi::Send.
    std::size_t Send(const void* buffer, std::size_t size, bool moreFollows = false);

    // Never fails; a second call does nothing. When we have sent anything, our
    // side is half-closed and what the client still sends is read and dropped
    // (bounded by CloseDrainMs) before the handle goes: closing with unread
    // input would make the kernel answer with a reset and discard reply bytes
    // still on their way. After a send has timed out the connection is aborted
    // instead: a client that takes nothing would otherwise leave the kernel
    // holding our unsent bytes long after we let go of the socket.
    void Close();

    // Drops the connection at once with a reset, whatever was queued for the
    // client, so that it learns the answer is broken rather than complete;
    // then closes. Never fails; does nothing on a closed socket.
    void Abort();

private:
    void DrainInput();

    SocketApi::THandle Handle;
    int IdleTimeout;
    SocketApi::TClock::time_point ReceiveDeadline = SocketApi::NoDeadline;
    // Bytes known to wait in the queue, which receives take without a poll
    // (see SocketApi::Receive): the stream reads one byte per receive, and
    // where each call is dear a poll per byte would double the cost.
    std::size_t ReceiveCredit = 0;
    bool InputTimedOut = false;
    bool OutputTimedOut = false;
    bool SentAny = false;
};
