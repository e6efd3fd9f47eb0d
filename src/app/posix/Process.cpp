#include "app/Process.h"

#include <climits>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void ChangeToExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string folder =
        Process::FolderOf(std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0), "/");
    if (folder.empty())
        return;
    [[maybe_unused]] const int changed = ::chdir(folder.c_str());
}

// Every connected client holds a descriptor; let thousands be connected.
void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

void Process::Prepare()
{
    ChangeToExecutableFolder();
    // A reader that goes away must not kill us: writes then fail and are
    // handled (sends to clients pass MSG_NOSIGNAL as well; this covers stdout).
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();
}
