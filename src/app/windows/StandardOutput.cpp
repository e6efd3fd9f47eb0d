#include "app/StandardOutput.h"

#include "app/TStreamFailure.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <windows.h>

namespace StandardOutput {

namespace {

using TClock = std::chrono::steady_clock;

// Writes the bytes to the handle, straight past the C runtime's text mode, so
// that a line ends in CR LF here too and not in the CR CR LF that mode would
// make of it. False when a write fails: no SIGPIPE exists here, a write to a
// pipe whose reader has gone simply fails.
bool WriteAll(HANDLE output, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data() + done, size, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// Windows has no write to a console or to a pipe that gives up after a
// while (a pipe's writes could be made non-blocking only by changing the pipe
// we share with whoever started us), and a console whose window holds a
// selection stops taking output until it is let go. So one thread of ours
// makes every write, one line at a time, and a caller waits for it only as
// long as it may. A line that cannot be handed over in time is dropped; one
// that was handed over is written whole once the reader reads again, so it
// counts as written even when its caller stopped waiting first.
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
        if (!Changed.wait_until(lock, deadline, [this] { return !Busy; }))
            return false;
        Line.assign(bytes);
        Output = ::GetStdHandle(STD_OUTPUT_HANDLE);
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
    TWriter() { std::thread([this] { Run(); }).detach(); }

    void Run()
    {
        std::unique_lock lock(Lock);
        for (;;) {
            Changed.wait(lock, [this] { return Busy; });
            const std::string line = std::move(Line);
            const HANDLE output = Output;
            const std::uint64_t ticket = Handed;
            lock.unlock();
            const bool written = WriteAll(output, line);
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
    // The line handed over and where it goes; Busy from handing over until written.
    std::string Line;
    HANDLE Output = nullptr;
    bool Busy = false;
    std::uint64_t Handed = 0;
    std::uint64_t Written = 0;
    std::uint64_t FailedTicket = 0;
};

} // namespace

bool WriteLine(std::string_view bytes, int waitMs)
{
    return TWriter::Instance().Write(bytes, TClock::now() + std::chrono::milliseconds(waitMs));
}

} // namespace StandardOutput
