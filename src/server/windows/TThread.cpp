#include "server/TThread.h"

#include <process.h>
#include <windows.h>

static_assert(sizeof(HANDLE) == sizeof(std::uintptr_t), "TThread::Native holds a thread handle");

std::shared_ptr<TThread> TThread::Start(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
{
    std::shared_ptr<TThread> thread(new TThread(function, std::move(argument)));
    const auto body = [](void* self) -> unsigned {
        static_cast<TThread*>(self)->Body();
        return 0;
    };
    // Through the C runtime, which readies its per-thread state for the new
    // thread; the stack size is what the thread reserves, not what it commits.
    thread->Native = ::_beginthreadex(nullptr, ConnectionStackSize, body, thread.get(),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    thread->Started = thread->Native != 0;
    return thread->Started ? thread : nullptr;
}

TThread::~TThread()
{
    // A handle whose thread the system refused is dropped inside Start.
    if (!Started)
        return;
    const auto handle = reinterpret_cast<HANDLE>(Native);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

void TThread::GiveWay()
{
    ::SwitchToThread();
}
