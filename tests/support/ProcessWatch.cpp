#include "support/ProcessWatch.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ProcessWatch {

namespace {

std::string TaskFolder(pid_t pid, pid_t thread)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread);
}

// The fields of a stat file after the command's name, which may hold blanks
// and parentheses itself: field 3 (the state) comes first.
std::vector<std::string> StatFieldsFromState(const std::string& path)
{
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return {};
    std::istringstream rest(text.substr(nameEnd + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The number /proc shows for a thread of this process while it sleeps in
// poll. Natively that is the kernel's poll or ppoll, which the list below
// holds already. Under user-mode emulation (an ARM build's tests under qemu)
// the emulator makes the call for the program, and /proc shows the number
// this machine's kernel gives it, which the program's own headers do not
// know. So a thread of ours is watched in the wait, once.
std::optional<long> PollAsShown()
{
    int ends[2];
    if (::pipe(ends) != 0)
        return std::nullopt;
    std::atomic<pid_t> sleeper{0};
    std::thread thread([&] {
        pollfd entry{ends[0], POLLIN, 0};
        // Once without waiting, so that an emulator has the path ready and
        // takes no lock of its own on the way into the wait below.
        ::poll(&entry, 1, 0);
        sleeper = ::gettid();
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    });
    // The same number in a few looks in a row: the thread stays in the wait.
    std::optional<long> number;
    int steady = 0;
    WaitUntil(
        [&] {
            const pid_t id = sleeper;
            std::ifstream call(TaskFolder(::getpid(), id) + "/syscall");
            long seen = -1;
            const auto fields = StatFieldsFromState(TaskFolder(::getpid(), id) + "/stat");
            if (id == 0 || fields.empty() || fields[0] != "S" || !(call >> seen)) {
                steady = 0;
                return false;
            }
            steady = number == seen ? steady + 1 : 0;
            number = seen;
            return steady >= 5;
        },
        std::chrono::seconds(30));
    const bool woken = ::write(ends[1], "x", 1) == 1;
    thread.join();
    ::close(ends[0]);
    ::close(ends[1]);
    return woken && steady >= 5 ? number : std::nullopt;
}

bool IsInputWait(long call)
{
    // poll is missing where the kernel has only ppoll (64-bit ARM).
    static const std::set<long> waits = [] {
        std::set<long> calls = {
#ifdef SYS_poll
            SYS_poll,
#endif
            SYS_read, SYS_ppoll, SYS_recvfrom, SYS_recvmsg,
        };
        if (const auto shown = PollAsShown())
            calls.insert(*shown);
        return calls;
    }();
    return waits.count(call) != 0;
}

} // namespace

std::set<pid_t> Threads(pid_t pid)
{
    std::set<pid_t> threads;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        try {
            threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        } catch (const std::exception&) {
        }
    }
    return threads;
}

bool WaitsForInput(pid_t pid, pid_t thread)
{
    const auto fields = StatFieldsFromState(TaskFolder(pid, thread) + "/stat");
    if (fields.empty() || fields[0] != "S")
        return false;
    // The call's number, or "running" while the thread is on a processor.
    std::ifstream call(TaskFolder(pid, thread) + "/syscall");
    long number = -1;
    return call >> number && IsInputWait(number);
}

std::optional<std::chrono::milliseconds> ProcessorTime(pid_t pid)
{
    // utime and stime are fields 14 and 15, in clock ticks.
    const auto fields = StatFieldsFromState("/proc/" + std::to_string(pid) + "/stat");
    if (fields.size() < 13)
        return std::nullopt;
    const long ticks = std::stol(fields[11]) + std::stol(fields[12]);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string Describe(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::error_code failed;
    std::filesystem::directory_iterator descriptors(folder + "/fd", failed);
    std::string text = failed ? "descriptors: unknown"
                              : "descriptors: " + std::to_string(std::distance(descriptors, {})) + " open";
    // "Max open files", then the soft limit, which is the one that binds.
    std::ifstream limits(folder + "/limits");
    for (std::string line; std::getline(limits, line);) {
        std::istringstream words(line);
        std::string max, open, files, soft;
        if (words >> max >> open >> files >> soft && max == "Max" && open == "open" && files == "files")
            text += ", numbers below " + soft + " allowed";
    }
    for (const pid_t thread : Threads(pid)) {
        const auto fields = StatFieldsFromState(TaskFolder(pid, thread) + "/stat");
        std::string call;
        std::getline(std::ifstream(TaskFolder(pid, thread) + "/syscall"), call);
        text += "\nthread " + std::to_string(thread) + ": " + (fields.empty() ? "?" : fields[0]) + ", call "
                + call.substr(0, call.find(' '));
    }
    return text;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace ProcessWatch
