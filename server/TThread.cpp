#include "server/TThread.h"

#include "app/TApp.h"

#include <pthread.h>
#include <sched.h>
#include <type_traits>

static_assert(std::is_same_v<pthread_t, unsigned long>, "TThread::Native holds a pthread_t");

TThread::TThread(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
    : Function(function), Argument(std::move(argument))
{
}

std::shared_ptr<TThread> TThread::Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
{
    std::shared_ptr<TThread> thread(new TThread(function, std::move(argument)));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    thread->Started = pthread_create(&thread->Native, &attributes, &TThread::Body, thread.get()) == 0;
    pthread_attr_destroy(&attributes);
    return thread->Started ? thread : nullptr;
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
    // A handle whose thread the system refused is dropped inside Start.
    if (Started)
        pthread_join(Native, nullptr);
}

void TThread::GiveWay()
{
    ::sched_yield();
}
