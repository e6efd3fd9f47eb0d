#include "app/StandardOutput.h"

#include "app/TStreamFailure.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace StandardOutput {

namespace {

using TClock = std::chrono::steady_clock;

// No write to standard output can be made to give up after a while on every
// kind of output and platform: a description of our own that does not block
// needs /proc and the right to open the terminal or pipe again (which another
// user's lacks) and a free descriptor at every line; Windows has nothing of
// the kind for consoles and pipes. So one thread of ours makes every write,
// one line at a time, and a caller waits for it only as long as it may. That
// thread is started at start-up, when threads and descriptors are still to
// be had. A line that cannot be handed over in time is dropped; one that was
// handed over is written whole once the reader reads again, so it counts as
// written even when its caller stopped waiting first.
class TWriter {
public:
    // Never destroyed: at exit the thread may still be held in a write.
    static TWriter& Instance()
    {
        static auto* writer = new TWriter;
        return *writer;
    }

    bool Write(std::string_view bytes, TClock::time_point deadline)
    {
        std::unique_lock lock(Lock);
        if (!Started)
            return false;
        if (!Changed.wait_until(lock, deadline, [this] { return !Busy; }))
            return false;
        Line.assign(bytes);
        Busy = true;
        const std::uint64_t ticket = ++Handed;
        Changed.notify_all();
        if (!Changed.wait_until(lock, deadline, [this, ticket] { return Written >= ticket; }))
            return true;
        if (FailedTicket == ticket)
            throw TStreamWriteFailure();
        return true;
    }

private:
    TWriter()
    {
        try {
            std::thread([this] { Run(); }).detach();
            Started = true;
        } catch (const std::system_error&) {
            // No thread to be had even now: every line is dropped and counted.
        }
    }

    void Run()
    {
        std::unique_lock lock(Lock);
        for (;;) {
            Changed.wait(lock, [this] { return Busy; });
            const std::string line = std::move(Line);
            const std::uint64_t ticket = Handed;
            lock.unlock();
            const bool written = WriteWhole(line);
            lock.lock();
            if (!written)
                FailedTicket = ticket;
            Written = ticket;
            Busy = false;
            Changed.notify_all();
        }
    }

    std::mutex Lock;
    std::condition_variable Changed;
    // Set by the constructor, before the thread can take the lock.
    bool Started = false;
    // The line handed over; Busy from handing over until written.
    std::string Line;
    bool Busy = false;
    std::uint64_t Handed = 0;
    std::uint64_t Written = 0;
    std::uint64_t FailedTicket = 0;
};

} // namespace

void Prepare()
{
    TWriter::Instance();
}

bool WriteLine(std::string_view bytes, int waitMs)
{
    return TWriter::Instance().Write(bytes, TClock::now() + std::chrono::milliseconds(waitMs));
}

} // namespace StandardOutput
