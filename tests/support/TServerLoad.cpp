/*
 * Samples a process through /proc. StatusOf reads the Threads and VmRSS lines of its status file,
 * and LoadOf adds the number of entries in its fd directory. WaitForLoad polls every 20 ms and
 * WaitForThreads every 1 ms, each until its condition or the deadline, and both return the last
 * reading.
 */
#include "support/TServerLoad.h"

#include "support/Figures.h"
#include "support/TServerProcess.h"

#include <filesystem>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

} // namespace

TServerLoad StatusOf(pid_t pid)
{
    TServerLoad load;
    load.Threads = static_cast<int>(ProcessStatusField(pid, "Threads"));
    load.ResidentKiB = ProcessStatusField(pid, "VmRSS");
    return load;
}

TServerLoad LoadOf(pid_t pid)
{
    TServerLoad load = StatusOf(pid);
    std::error_code failure;
    int count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", failure), end;
         !failure && entry != end; entry.increment(failure))
        ++count;
    // A directory that cannot be listed, for example once the process is gone, gives -1 rather
    // than a partial count.
    load.Descriptors = failure ? -1 : count;
    return load;
}

std::string Describe(const TServerLoad& load)
{
    return std::to_string(load.Threads) + " threads, " + std::to_string(load.Descriptors) + " descriptors, "
           + MiBText(load.ResidentKiB) + " resident";
}

std::pair<bool, TServerLoad> WaitForLoad(pid_t pid, const std::function<bool(const TServerLoad&)>& done,
                                         Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const TServerLoad load = LoadOf(pid);
        // done is tested before the deadline, so a load that meets it on the last look still
        // counts as settled.
        if (done(load))
            return {true, load};
        if (Clock::now() > deadline)
            return {false, load};
        std::this_thread::sleep_for(20ms);
    }
}

std::pair<bool, int> WaitForThreads(pid_t pid, int minimum, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int threads = StatusOf(pid).Threads;
        if (threads >= minimum || Clock::now() > deadline)
            return {threads >= minimum, threads};
        std::this_thread::sleep_for(1ms);
    }
}
