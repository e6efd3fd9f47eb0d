#include "support/ProcessWatch.h"

#include <filesystem>
#include <fstream>
#include <iterator>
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

bool IsInputWait(long call)
{
    // poll is missing where the kernel has only ppoll (64-bit ARM).
    static const std::set<long> waits = {
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_read, SYS_ppoll, SYS_recvfrom, SYS_recvmsg,
    };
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
