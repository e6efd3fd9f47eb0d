#include "server/SocketApi.h"

#include "server/TSocketCalls.h"

#include <algorithm>

// The rules around the socket calls, the same on both platforms; the calls
// themselves are in the platform's table (TSocketCalls) and file.
namespace SocketApi {

namespace {

using TFailure = TSocketCalls::TFailure;
using TEvent = TSocketCalls::TEvent;

enum class TPoll { Ready, TimedOut, Failed };

// One poll of one socket, polled again when a signal interrupts it. Its
// callers treat a failed poll in opposite ways, each on purpose: a receive or
// send that waited on POSIX goes on as if the socket were ready, so that the
// call reports the failure itself (on Windows that call could wait without
// bound, so there it counts as a failed call); PollReadable answers "not
// ready", so that a poll which told us nothing neither closes a connection
// (ConnectedCheck) nor accepts (Update).
TPoll PollOnce(THandle handle, TEvent event, int timeoutMs)
{
    for (;;) {
        TFailure why = TFailure::Other;
        const int ready = TSocketCalls::InUse->Poll(handle, event, timeoutMs, why);
        if (ready > 0)
            return TPoll::Ready;
        if (ready == 0)
            return TPoll::TimedOut;
        if (why != TFailure::Interrupted)
            return TPoll::Failed;
    }
}

// Nothing at all without a deadline. The clock is the coarse one (see the header).
bool PassedDeadline(TClock::time_point deadline)
{
    return deadline != NoDeadline && CoarseNow() >= deadline;
}

// Waits before a call on the socket: false when the call must not be made,
// with timedOut set when that is because the time ran out.
bool WaitForCall(THandle handle, TEvent event, int waitMs, bool& timedOut)
{
    const TPoll poll = PollOnce(handle, event, waitMs);
    timedOut = poll == TPoll::TimedOut;
    return poll == TPoll::Ready || (poll == TPoll::Failed && !TSocketCalls::InUse->PollFirst);
}

} // namespace

bool Bind(THandle handle, std::int32_t port)
{
    return BindIpv4(handle, AnyAddress, static_cast<std::uint16_t>(port));
}

bool PollReadable(THandle handle, int timeoutMs)
{
    return PollOnce(handle, TEvent::Readable, timeoutMs) == TPoll::Ready;
}

int WaitBudgetMs(int timeoutMs, TClock::time_point deadline)
{
    if (deadline == NoDeadline)
        return timeoutMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0)
        return 0;
    return left < timeoutMs ? static_cast<int>(left) : timeoutMs;
}

std::size_t Receive(THandle handle, void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                    TClock::time_point deadline, std::size_t* credit)
{
    const TSocketCalls& calls = *TSocketCalls::InUse;
    timedOut = false;
    // Where the platform allows, try first without waiting: a request usually
    // arrives whole, so the common case costs one call and the poll is only
    // paid when the client is slow. Where every call must wait for a poll,
    // bytes already counted in the queue stand in for it: a receive of them
    // returns at once, so it needs no poll.
    const bool counts = calls.PollFirst && credit != nullptr;
    std::size_t uncounted = 0;
    std::size_t& waiting = counts ? *credit : uncounted;
    bool waitFirst = calls.PollFirst && waiting == 0;
    for (;;) {
        if (waitFirst) {
            const int waitMs = WaitBudgetMs(timeoutMs, deadline);
            timedOut = waitMs == 0;
            if (timedOut || !WaitForCall(handle, TEvent::Readable, waitMs, timedOut))
                return 0;
            // One query after the wait tells how many receives to come need
            // none; a failed query counts nothing, and the one receive the
            // poll allows is made all the same.
            if (counts)
                waiting = static_cast<std::size_t>(std::max<std::int32_t>(BytesWaiting(handle), 0));
        }
        TFailure why = TFailure::Other;
        const std::ptrdiff_t received = calls.Receive(handle, buffer, size, why);
        // Bytes counted but not taken stay in the queue; anything but bytes
        // leaves the count in doubt, so the next receive waits again.
        waiting = received > 0 ? waiting - std::min(waiting, static_cast<std::size_t>(received)) : 0;
        if (received > 0 && PassedDeadline(deadline)) {
            // Taken too late to count, however fast the bytes came: a client
            // that keeps our queue full never makes us wait, so the deadline
            // is looked at on every receive, not only before a wait.
            timedOut = true;
            return 0;
        }
        if (received >= 0)
            return static_cast<std::size_t>(received);
        if (why == TFailure::Other)
            return 0;
        waitFirst = calls.PollFirst || why == TFailure::WouldBlock;
    }
}

std::size_t Send(THandle handle, const void* buffer, std::size_t size, int timeoutMs, bool& timedOut,
                 bool moreFollows)
{
    const TSocketCalls& calls = *TSocketCalls::InUse;
    timedOut = false;
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t taken = 0;
    bool waitFirst = calls.PollFirst;
    while (taken < size) {
        if (waitFirst && !WaitForCall(handle, TEvent::Writable, timeoutMs, timedOut))
            break;
        TFailure why = TFailure::Other;
        const std::ptrdiff_t sent = calls.Send(handle, bytes + taken, size - taken, moreFollows, why);
        if (sent > 0) {
            taken += static_cast<std::size_t>(sent);
            waitFirst = calls.PollFirst;
            continue;
        }
        if (sent == 0 || why == TFailure::Other)
            break;
        waitFirst = calls.PollFirst || why == TFailure::WouldBlock;
    }
    return taken;
}

std::int32_t BytesWaiting(THandle handle)
{
    std::int32_t count = 0;
    return TSocketCalls::InUse->BytesWaiting(handle, count) < 0 ? 0 : count;
}

void ShutdownSend(THandle handle)
{
    TSocketCalls::InUse->ShutdownSend(handle);
}

void Abort(THandle handle)
{
    if (TSocketCalls::InUse->Abort != nullptr)
        TSocketCalls::InUse->Abort(handle);
}

void Close(THandle handle)
{
    TSocketCalls::InUse->Close(handle);
}

} // namespace SocketApi

const TSocketCalls* TSocketCalls::InUse = &TSocketCalls::System;
