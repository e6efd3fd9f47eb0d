#pragma once

#include "app/TMemoryShare.h"
#include "server/TSocket.h"
#include "server/TThread.h"

#include <cstdint>
#include <list>
#include <memory>

class TSession;
class TWebServer;

// A request handler: answers one session whose request has been read.
using THandler = std::int32_t (*)(TSession& session);

// What one connection costs before it sends a byte, out of the memory
// budget: inside a memory control group some 24 KiB the kernel keeps for the
// socket and some 10 KiB of the thread's stack and bookkeeping, as measured,
// rounded up. Without it, 14,000 idle connections got the server killed in a
// 512 MiB group while the budget showed nothing taken.
inline constexpr std::size_t ConnectionCost = 36 * 1024;

// The single argument of one connection thread. The client socket belongs to
// that thread from the moment the entry is made.
struct TWebServerThreadEntry {
    std::shared_ptr<TSocket> Socket;
    TWebServer* WebServer = nullptr;
    // ConnectionCost, taken by the main thread before the thread starts and
    // given back when the thread drops its entry, as it returns.
    TMemoryShare ConnectionMemory;

    static std::shared_ptr<TWebServerThreadEntry> Create(std::shared_ptr<TSocket> socket, TWebServer* webServer);
};

// The listening socket and the connection threads. Everything but Func is the
// main thread's alone.
//
// The body of a connection thread (http/'s NewConnection) is the floor above's
// work: reading a request and answering it. Create takes it as threadBody from
// whoever wires the floors together (main.cpp), so this floor links without
// http/.
class TWebServer {
public:
    // None when the socket could not be created. Never closed while the server lives.
    std::unique_ptr<TSocket> Socket;
    // Written by Create before any connection thread exists; read by them all.
    THandler Func = nullptr;
    // What every connection thread runs. Written by Create; read by Update.
    TThread::TFunction ThreadBody = nullptr;
    // One handle per connection thread not yet removed, in start order.
    std::list<std::shared_ptr<TThread>> ThreadList;
    std::int32_t ThreadCount = 0;
    // Clients taken from the listen queue so far, whether or not a thread
    // could be started for them: the main loop asks it whether an Update took one.
    std::uint64_t ClientsTaken = 0;

    // Returns the server also when the listening socket could not be set up.
    static std::shared_ptr<TWebServer> Create(std::int32_t port, THandler handler, TThread::TFunction threadBody);

    // Creates, binds and listens, logging each step. Returns 0.
    std::int32_t LocalCreate(std::int32_t port);

    // Accepts at most one waiting client without blocking, then removes every
    // finished connection thread. Returns 0.
    std::int32_t Update();

private:
    void StartConnection(SocketApi::THandle client);
    void RemoveFinishedThreads();
};
