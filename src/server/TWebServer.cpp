#include "server/TWebServer.h"

#include "app/TApp.h"
#include "app/TMemoryBudget.h"

#include <chrono>
#include <new>

namespace {

constexpr int ListenBacklog = 5;

void LogThreadCount(const char16_t* what, std::int32_t count)
{
    // Skip building the message on the per-client path when it would be dropped.
    if (TApp::LogPasses(LogThreads))
        TApp::Log(what + Decimal(count) + u")", LogThreads);
}

} // namespace

std::shared_ptr<TWebServerThreadEntry> TWebServerThreadEntry::Create(std::shared_ptr<TSocket> socket,
                                                                     TWebServer* webServer)
{
    auto entry = std::make_shared<TWebServerThreadEntry>();
    entry->Socket = std::move(socket);
    entry->WebServer = webServer;
    return entry;
}

std::shared_ptr<TWebServer> TWebServer::Create(std::int32_t port, THandler handler,
                                               TThread::TFunction threadBody)
{
    auto server = std::make_shared<TWebServer>();
    server->LocalCreate(port);
    server->Func = handler;
    server->ThreadBody = threadBody;
    return server;
}

std::int32_t TWebServer::LocalCreate(std::int32_t port)
{
    const SocketApi::THandle handle = SocketApi::CreateTcp();
    if (handle == SocketApi::InvalidHandle) {
        TApp::Log(u"Socket.Create() FAILED!", LogFailure);
        return 0;
    }
    Socket = std::make_unique<TSocket>(handle);
    TApp::Log(u"Socket.Create() OK!", LogProgress);
    // A failed bind or listen leaves the socket as it is: nothing retries.
    if (!SocketApi::Bind(handle, port)) {
        TApp::Log(u"Socket.Bind( " + Decimal(port) + u" ) FAILED!", LogFailure);
        return 0;
    }
    TApp::Log(u"Socket.Bind( " + Decimal(port) + u" ) OK!", LogProgress);
    if (SocketApi::Listen(handle, ListenBacklog))
        TApp::Log(u"Socket.Listen() OK!", LogProgress);
    else
        TApp::Log(u"Socket.Listen() FAILED!", LogFailure);
    return 0;
}

std::int32_t TWebServer::Update()
{
    // Without a socket there is nothing to poll; the walk still runs.
    if (Socket && SocketApi::PollReadable(Socket->NativeHandle(), 0)) {
        const SocketApi::THandle client = SocketApi::Accept(Socket->NativeHandle());
        if (client != SocketApi::InvalidHandle) {
            ++ClientsTaken;
            StartConnection(client);
        }
    }
    RemoveFinishedThreads();
    return 0;
}

void TWebServer::StartConnection(SocketApi::THandle client)
{
    // What the new client needs from the main thread's memory, the list
    // element included, is taken before its thread starts: memory that runs
    // out then lets this client go, as a thread the system refuses does, and
    // never leaves a started thread without its handle.
    std::shared_ptr<TSocket> socket;
    std::list<std::shared_ptr<TThread>> started;
    try {
        socket = std::make_shared<TSocket>(client);
        socket->SetReceiveDeadline(SocketApi::TClock::now() + std::chrono::milliseconds(RequestDeadlineMs));
        auto entry = TWebServerThreadEntry::Create(socket, this);
        // A client the budget cannot cover goes as one that finds no memory
        // does; connections leave the room kept for small requests.
        if (entry->ConnectionMemory.TryAdd(ConnectionCost, TMemoryBudget::RoomKeptForSmallRequests())) {
            started.emplace_back();
            started.front() = TThread::Start(ThreadBody, std::move(entry));
        }
    } catch (const std::bad_alloc&) {
    }
    if (started.empty() || !started.front()) {
        // No thread to own the client, or no budget to cover it: close it
        // here and count nothing.
        if (socket)
            socket->Close();
        else
            SocketApi::Close(client);
        return;
    }
    ThreadList.splice(ThreadList.end(), started);
    ++ThreadCount;
    LogThreadCount(u"New Thread! (", ThreadCount);
}

void TWebServer::RemoveFinishedThreads()
{
    for (auto current = ThreadList.begin(); current != ThreadList.end();) {
        if ((*current)->IsRunning()) {
            ++current;
            continue;
        }
        current = ThreadList.erase(current);
        --ThreadCount;
        LogThreadCount(u"Del Thread! (", ThreadCount);
    }
}
