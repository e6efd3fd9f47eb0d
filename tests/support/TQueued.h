#pragma once

#include <chrono>
#include <functional>

// What the sockets on local port 80 of the calling thread's network namespace
// (the server's while it runs) hold: bytes sent but not yet taken by their
// clients, and bytes received but not yet read by the server.
struct TQueued {
    long Unsent = 0;
    long Unread = 0;
};

TQueued QueuedOnPort80();

// Polls the queues on port 80 until done holds; false when timeout passes first.
bool WaitForQueues(const std::function<bool(const TQueued&)>& done, std::chrono::steady_clock::duration timeout);
