#include "server/TThread.h"

#include "app/TApp.h"

TThread::TThread(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
    : Function(function), Argument(std::move(argument))
{
}

std::shared_ptr<TThread> TThread::Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
{
    std::shared_ptr<TThread> thread(new TThread(function, std::move(argument)));
    // A handle whose thread the system refused is dropped here, so that every
    // handle has a thread behind it.
    thread->Started = thread->StartNative();
    return thread->Started ? thread : nullptr;
}

TThread::~TThread()
{
    if (Started)
        JoinNative();
}

void TThread::Body()
{
    // The function owns the argument: the entry drops when the function returns.
    TApp::RunGuarded([this] { Function(std::move(Argument)); });
    // Last touch of the handle: after this the main thread may drop it.
    Running.store(false, std::memory_order_release);
}
