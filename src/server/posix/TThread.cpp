/*
 * Starts a connection thread as a pthread that runs Body on this handle with ConnectionStackSize,
 * and keeps the pthread_t in Native. JoinNative waits for that thread to end.
 */
#include "server/TThread.h"

#include <pthread.h>
#include <sched.h>
#include <type_traits>

static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t),
              "TThread::Native holds a pthread_t");

bool TThread::StartNative()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    pthread_t native{};
    const auto body = [](void* self) -> void* {
        static_cast<TThread*>(self)->Body();
        return nullptr;
    };
    const bool started = pthread_create(&native, &attributes, body, this) == 0;
    // Native is written even when creation failed. Start then leaves Started false, so the
    // destructor never joins it.
    Native = static_cast<std::uintptr_t>(native);
    pthread_attr_destroy(&attributes);
    return started;
}

void TThread::JoinNative()
{
    pthread_join(static_cast<pthread_t>(Native), nullptr);
}

void TThread::GiveWay()
{
    ::sched_yield();
}
