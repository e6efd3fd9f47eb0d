#include "server/TThread.h"

#include "app/TApp.h"

TThread::TThread(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
    : Function(function), Argument(std::move(argument))
{
}

std::shared_ptr<TThread> TThread::Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
{
    auto thread = std::make_shared<TThread>(function, std::move(argument));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    thread->Started = pthread_create(&thread->Native, &attributes, &TThread::Body, thread.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!thread->Started)
        return nullptr;
    return thread;
}

void* TThread::Body(void* self)
{
    auto* thread = static_cast<TThread*>(self);
    // The function owns the argument: the entry drops when the function returns.
    TApp::RunGuarded([thread] { thread->Function(std::move(thread->Argument)); });
    // Last touch of the handle: after this the main thread may drop it.
    thread->Running.store(false, std::memory_order_release);
    return nullptr;
}

TThread::~TThread()
{
    if (Started)
        pthread_join(Native, nullptr);
}
