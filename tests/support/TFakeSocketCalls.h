#pragma once

#include "server/TSocketCalls.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>

// A fake below the socket layer. While one lives, SocketApi's calls reach it
// instead of the system, and it answers each from the script a test sets, so
// that short sends, zero-byte receives, interrupted and failed calls come
// exactly where the test wants them. It keeps what the platform's own table
// says of its sockets (whether every call waits for a poll first, whether a
// connection can be reset), so the same scripts show each platform's rules.
// One at a time, on one thread.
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
        int Error;         // Failure: the call returns -1; EINTR and EAGAIN as on POSIX, any other a failed connection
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
    // Answers to the FIONREAD query: a count, or -1 for a query that fails.
    // Once run out, the query counts the bytes of the receive script's first
    // step (a full queue for EndlessReceives): what has arrived so far.
    std::deque<int> Counts;

    // What the calls did.
    std::string Sent;
    int ReceiveCalls = 0;
    int SendCalls = 0;
    int PollCalls = 0;
    int CountCalls = 0;
    int ShutdownCalls = 0;
    int AbortCalls = 0;
    int CloseCalls = 0;

    // Puts the fake in use; the destructor puts back the calls it replaced.
    TFakeSocketCalls();
    ~TFakeSocketCalls();
    TFakeSocketCalls(const TFakeSocketCalls&) = delete;
    TFakeSocketCalls& operator=(const TFakeSocketCalls&) = delete;

    // Whether the platform polls before every call, and can reset a connection.
    static bool PollsFirst() { return TSocketCalls::System.PollFirst; }
    static bool CanReset() { return TSocketCalls::System.Abort != nullptr; }

private:
    using TFailure = TSocketCalls::TFailure;
    using THandle = SocketApi::THandle;
    static std::ptrdiff_t Receive(THandle handle, void* buffer, std::size_t size, TFailure& why);
    static std::ptrdiff_t Send(THandle handle, const void* buffer, std::size_t size, bool moreFollows,
                               TFailure& why);
    static int Poll(THandle handle, TSocketCalls::TEvent event, int timeoutMs, TFailure& why);
    static int BytesWaiting(THandle handle, std::int32_t& count);
    static void ShutdownSend(THandle handle);
    static void Abort(THandle handle);
    static void Close(THandle handle);

    TSocketCalls Calls;
    const TSocketCalls* Replaced;
};
