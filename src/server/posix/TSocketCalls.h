#pragma once

#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// The system calls a connection makes, as one table of function pointers that
// SocketApi calls through. The table in use is the system's own, except while
// a test has put a fake below the socket layer to hand out short sends,
// zero-byte receives, interrupted and failed calls on demand, which a real
// socket will not do reliably. The cost is one indirect call per system call.
// Part of the thin OS layer: included by SocketApi.cpp and tests only.
struct TSocketCalls {
    ssize_t (*Receive)(int handle, void* buffer, std::size_t size, int flags);
    ssize_t (*Send)(int handle, const void* buffer, std::size_t size, int flags);
    int (*Poll)(pollfd* entries, nfds_t count, int timeoutMs);
    // The FIONREAD query: bytes waiting to be received, into count.
    int (*BytesWaiting)(int handle, int* count);
    int (*Shutdown)(int handle, int how);
    // Only ever to the unspecified family, which dissolves a connection (Abort).
    int (*Connect)(int handle, const sockaddr* address, socklen_t length);
    int (*Close)(int handle);

    static const TSocketCalls System;

    // Written only by tests, while no other thread makes socket calls; the
    // server never changes it.
    static const TSocketCalls* InUse;
};
