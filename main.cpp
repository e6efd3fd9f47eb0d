// Start-up and the main loop of the server.

#include "app/TApp.h"
#include "server/TWebServer.h"
#include "site/HandleSession.h"

#include <csignal>
#include <limits.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::int32_t ServerPort = 80;

// Set once during start-up, never replaced or released.
std::shared_ptr<TWebServer> Server;

// Relative paths, above all "data", then resolve next to the executable
// whatever directory we were started from. A failure is ignored.
void ChangeToExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    std::string folder(path, static_cast<std::size_t>(length));
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        return;
    folder.resize(slash == 0 ? 1 : slash); // the root keeps its slash
    if (::chdir(folder.c_str()) != 0)
        return;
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

void Run()
{
    ChangeToExecutableFolder();
    // A reader that goes away must not kill us: writes then fail and are
    // handled (sends to clients pass MSG_NOSIGNAL as well; this covers stdout).
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();

    TApp::Log(u"Pellmoor v1.1 -Multithreaded", LogAlways);
    TApp::Log(u"Created by The Pellmoor Team (team@pellmoor.example)", LogAlways);
    TApp::Log(u"", LogAlways);

    Server = TWebServer::Create(ServerPort, &HandleSession);
    // The main thread only ever drives the server, without pause: a waiting
    // client is accepted at the very next call.
    for (;;)
        Server->Update();
}

} // namespace

int main()
{
    TApp::RunGuarded(Run);
    return 0;
}
