#pragma once

#include "server/posix/TSocketCalls.h"

#include <cstddef>
#include <deque>
#include <limits>
#include <string>

// A fake below the socket layer. While one lives, SocketApi's calls reach it
// instead of the system, and it answers each from the script a test sets, so
// that short sends, zero-byte receives, interrupted and failed calls come
// exactly where the test wants them. One at a time, on one thread.
class TFakeSocketCalls {
public:
    // No real descriptor has this number; a socket made on it reaches only the fake.
    static constexpr int Handle = 1'000'000;

    // One answer to one call.
    struct TStep {
        enum TKind { Bytes, AtMost, Failure, Nothing, Ready, TimeOut };
        explicit TStep(TKind kind = Nothing, std::string data = {}, std::size_t count = 0, int error = 0)
            : Kind(kind), Data(std::move(data)), Count(count), Error(error)
        {
        }

        TKind Kind;
        std::string Data;  // Bytes: what receives hand out, as many per call as asked
        std::size_t Count; // AtMost: the most one send takes
        int Error;         // Failure: the call returns -1 with this errno
    };
    static TStep Bytes(std::string data) { return TStep(TStep::Bytes, std::move(data)); }
    static TStep AtMost(std::size_t count) { return TStep(TStep::AtMost, {}, count); }
    static TStep Fails(int error) { return TStep(TStep::Failure, {}, 0, error); }
    // A receive that returns 0 (end of input); a send that takes nothing.
    static TStep Nothing() { return TStep(TStep::Nothing); }
    static TStep Ready() { return TStep(TStep::Ready); }
    static TStep TimesOut() { return TStep(TStep::TimeOut); }

    // Once a script has run out: receives find end of input, sends take
    // everything (SendLimit at the most), polls find the socket ready.
    std::deque<TStep> Receives;
    std::deque<TStep> Sends;
    std::deque<TStep> Polls;
    std::size_t SendLimit = std::numeric_limits<std::size_t>::max();
    // Once the receive script has run out, every receive fills its buffer:
    // a client that never stops sending.
    bool EndlessReceives = false;

    // What the calls did.
    std::string Sent;
    int ReceiveCalls = 0;
    int SendCalls = 0;
    int PollCalls = 0;
    int ShutdownCalls = 0;
    int AbortCalls = 0;
    int CloseCalls = 0;

    // Puts the fake in use; the destructor puts back the calls it replaced.
    TFakeSocketCalls();
    ~TFakeSocketCalls();
    TFakeSocketCalls(const TFakeSocketCalls&) = delete;
    TFakeSocketCalls& operator=(const TFakeSocketCalls&) = delete;

private:
    static ssize_t Receive(int handle, void* buffer, std::size_t size, int flags);
    static ssize_t Send(int handle, const void* buffer, std::size_t size, int flags);
    static int Poll(pollfd* entries, nfds_t count, int timeoutMs);
    static int BytesWaiting(int handle, int* count);
    static int Shutdown(int handle, int how);
    static int Connect(int handle, const sockaddr* address, socklen_t length);
    static int Close(int handle);

    static const TSocketCalls Calls;
    const TSocketCalls* Replaced;
};
