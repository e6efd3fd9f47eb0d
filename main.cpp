// Start-up and the main loop of the server.

#include "app/TApp.h"
#include "server/TThread.h"
#include "server/TWebServer.h"
#include "site/HandleSession.h"

#include <csignal>
#include <climits>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::int32_t ServerPort = 80;

// Relative paths, above all "data", then resolve next to the executable
// whatever directory we were started from. Where that cannot be done we stay
// where we are and go on: the server then looks for "data" there.
void ChangeToExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string folder(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        return;
    folder.resize(slash == 0 ? 1 : slash); // the root keeps its slash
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

// The handle of the connection thread started last, or none: it changes
// when an Update has taken a client. While the loop holds it, a thread that
// the walk removes is released just after Update rather than inside it.
std::shared_ptr<TThread> NewestThread(const TWebServer& server)
{
    return server.ThreadList.empty() ? nullptr : server.ThreadList.back();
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

    // The floors meet here: the site's handler and http/'s thread body go to
    // the server, which knows neither.
    const auto server = TWebServer::Create(ServerPort, &HandleSession, &TWebServer::NewConnection);
    // The main thread only ever drives the server, without pause: a waiting
    // client is accepted at the very next call. A failure ends the process
    // from inside the loop, never unwinding past the server: dropping it
    // would first wait for every connection thread to end.
    for (;;) {
        const std::shared_ptr<TThread> newest = NewestThread(*server);
        TApp::RunGuarded([&server] { server->Update(); });
        // Polling never waits, so where processors are scarce (one core, a
        // CPU quota, a busy machine) this loop would take the time slices
        // that connection threads with work to do need, and each request
        // would wait out a slice behind it. So after a poll that found no
        // client we give way: runnable threads go first, and with none the
        // call returns at once and the loop spins on as before. After a
        // poll that found one we poll again at once, so that a burst of
        // clients leaves the small listen queue before it overflows.
        if (NewestThread(*server) == newest)
            TThread::GiveWay();
    }
}

} // namespace

int main()
{
    TApp::RunGuarded(Run);
    return 0;
}
