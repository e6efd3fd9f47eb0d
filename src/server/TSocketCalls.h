#pragma once

#include "server/SocketApi.h"

#include <cstddef>
#include <cstdint>

// The system calls a connection makes, as one table of function pointers that
// SocketApi calls through, in the same terms on both platforms: the rules
// around the calls (what an interruption, a full buffer or a failed poll
// means, the time-outs, the deadline) are written once, in SocketApi.cpp, and
// each platform's file (posix/ or windows/TSocketCalls.cpp) holds only the
// calls themselves. The table in use is the system's own, except while a test
// has put a fake below the socket layer to hand out short sends, zero-byte
// receives, interrupted and failed calls on demand, which a real socket will
// not do reliably. The cost is one indirect call per system call.
// Included by SocketApi.cpp, the platforms' tables and tests only.
struct TSocketCalls {
    // Why a call failed, as far as the rules care.
    enum class TFailure {
        Interrupted, // a signal came first: make the call again
        WouldBlock,  // nothing to take, or no room: wait for the socket, then call again
        Other,       // the connection failed
    };

    enum class TEvent { Readable, Writable };

    // What the platform's sockets allow, which the rules follow. On POSIX a
    // receive or send can be asked not to wait, so the call is tried first and
    // the poll is paid only when the client is slow. Windows has no such flag
    // for a socket in the mode the system gives it, so every receive and send
    // is made only after a poll found the socket ready, and a poll that fails
    // counts as a failed call there (a call after it could wait without bound).
    bool PollFirst;

    // Each of these returns what the system's call returns: a count of bytes
    // (0: end of input, or a send that took nothing), or -1 with why set.
    std::ptrdiff_t (*Receive)(SocketApi::THandle handle, void* buffer, std::size_t size, TFailure& why);
    // Never raises SIGPIPE. moreFollows as for SocketApi::Send.
    std::ptrdiff_t (*Send)(SocketApi::THandle handle, const void* buffer, std::size_t size, bool moreFollows,
                           TFailure& why);
    // One poll of one socket: above 0 ready, 0 timed out, -1 failed.
    int (*Poll)(SocketApi::THandle handle, TEvent event, int timeoutMs, TFailure& why);
    // The FIONREAD query: bytes waiting to be received, into count; -1 failed.
    int (*BytesWaiting)(SocketApi::THandle handle, std::int32_t& count);
    void (*ShutdownSend)(SocketApi::THandle handle);
    // Dissolves a connection with a reset, without a socket option; nullptr
    // where the platform has no such call (Windows, where the close that
    // follows is an orderly one).
    void (*Abort)(SocketApi::THandle handle);
    void (*Close)(SocketApi::THandle handle);

    // The platform's own calls.
    static const TSocketCalls System;

    // Written only by tests, while no other thread makes socket calls; the
    // server never changes it.
    static const TSocketCalls* InUse;
};
