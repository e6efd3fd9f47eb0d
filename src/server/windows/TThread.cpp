#include "server/TThread.h"

#include <process.h>
#include <windows.h>

static_assert(sizeof(HANDLE) == sizeof(std::uintptr_t), "TThread::Native holds a thread handle");

bool TThread::StartNative()
{
    const auto body = [](void* self) -> unsigned {
        static_cast<TThread*>(self)->Body();
        return 0;
    };
    // Through the C runtime, which readies its per-thread state for the new
    // thread; the stack size is what the thread reserves, not what it commits.
    Native = ::_beginthreadex(nullptr, ConnectionStackSize, body, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return Native != 0;
}

void TThread::JoinNative()
{
    const auto handle = reinterpret_cast<HANDLE>(Native);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

void TThread::GiveWay()
{
    ::SwitchToThread();
}
