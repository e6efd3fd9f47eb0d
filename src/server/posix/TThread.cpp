#include "server/TThread.h"

#include <pthread.h>
#include <sched.h>
#include <type_traits>

static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t),
              "TThread::Native holds a pthread_t");

std::shared_ptr<TThread> TThread::Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
{
    std::shared_ptr<TThread> thread(new TThread(function, std::move(argument)));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    pthread_t native{};
    const auto body = [](void* self) -> void* {
        static_cast<TThread*>(self)->Body();
        return nullptr;
    };
    thread->Started = pthread_create(&native, &attributes, body, thread.get()) == 0;
    thread->Native = static_cast<std::uintptr_t>(native);
    pthread_attr_destroy(&attributes);
    return thread->Started ? thread : nullptr;
}

TThread::~TThread()
{
    // A handle whose thread the system refused is dropped inside Start.
    if (Started)
        pthread_join(static_cast<pthread_t>(Native), nullptr);
}

void TThread::GiveWay()
{
    ::sched_yield();
}
