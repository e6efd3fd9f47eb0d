#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct TWebServerThreadEntry;

// Small enough that thousands of idle clients fit in memory; a connection
// thread's deepest frame is the 4 KiB copy buffer of a file transfer.
inline constexpr std::size_t ConnectionStackSize = 256 * 1024;

// The handle by which the server knows one connection thread. Dropping the
// handle of a finished thread releases the thread.
class TThread {
public:
    using TFunction = void (*)(std::shared_ptr<TWebServerThreadEntry>);

    // Starts the function on a new thread at once; nullptr when the system
    // refuses the thread. The handle counts as running from the moment it exists.
    static std::shared_ptr<TThread> Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument);

    // Lets any runnable thread of the process run before the caller goes on;
    // returns at once when none is waiting. Never fails.
    static void GiveWay();

    // Written by the connection thread as its function returns; read by Update
    // on the main thread.
    bool IsRunning() const { return Running.load(std::memory_order_acquire); }

    // Waits for the thread to end; it has nothing left to do once IsRunning is false.
    ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

private:
    // Only Start makes a handle, so that every handle has a thread behind it.
    TThread(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument);

    // What the new thread runs: the function, then the end of IsRunning.
    void Body();

    // The platform's calls (posix/ or windows/TThread.cpp): starting the
    // system's thread on Body, with ConnectionStackSize, into Native (false
    // when the system refuses); waiting for it to end and letting it go.
    bool StartNative();
    void JoinNative();

    TFunction Function;
    std::shared_ptr<TWebServerThreadEntry> Argument;
    std::atomic<bool> Running{true};
    // The system's thread (a pthread_t, or a Windows thread handle), held as
    // a plain number so that no system header reaches this one; the
    // platform's file (posix/ or windows/TThread.cpp) checks that it fits.
    std::uintptr_t Native = 0;
    bool Started = false;
};
