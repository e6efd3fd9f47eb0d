// Start-up and the main loop of the server.

#include "app/Process.h"
#include "app/StandardOutput.h"
#include "app/TApp.h"
#include "http/NewConnection.h"
#include "server/SocketApi.h"
#include "server/TThread.h"
#include "server/TWebServer.h"
#include "site/HandleSession.h"

#include <cstdint>
#include <memory>

namespace {

constexpr std::int32_t ServerPort = 80;

void Run()
{
    Process::Prepare();
    // Before the first line, while threads are still to be had.
    StandardOutput::Prepare();
    // Refused, it is a failure of setting up the listening socket like the
    // others: logged, and serving goes on (with no socket to poll).
    if (!SocketApi::StartLibrary())
        TApp::Log(u"Socket.Startup() FAILED!", LogFailure);

    TApp::Log(u"Pellmoor v1.1 -Multithreaded", LogAlways);
    TApp::Log(u"Created by The Pellmoor Team (team@pellmoor.example)", LogAlways);
    TApp::Log(u"", LogAlways);

    // The floors meet here: the site's handler and http/'s thread body go to
    // the server, which knows neither.
    const auto server = TWebServer::Create(ServerPort, &HandleSession, &NewConnection);
    // The main thread only ever drives the server, without pause: a waiting
    // client is accepted at the very next call. A failure ends the process
    // from inside the loop, never unwinding past the server: dropping it
    // would first wait for every connection thread to end.
    for (;;) {
        const std::uint64_t taken = server->ClientsTaken;
        TApp::RunGuarded([&server] { server->Update(); });
        // Polling never waits, so where processors are scarce (one core, a
        // CPU quota, a busy machine) this loop would take the time slices
        // that connection threads with work to do need, and each request
        // would wait out a slice behind it. So after a poll that found no
        // client we give way: runnable threads go first, and with none the
        // call returns at once and the loop polls again. After a
        // poll that found one we poll again at once, so that a burst of
        // clients leaves the small listen queue before it overflows.
        if (server->ClientsTaken == taken)
            TThread::GiveWay();
    }
}

} // namespace

int main()
{
    TApp::RunGuarded(Run);
    return 0;
}
