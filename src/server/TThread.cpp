#include "server/TThread.h"

#include "app/TApp.h"

TThread::TThread(TFunction function, std::shared_ptr<TWebServerThreadEntry> argument)
    : Function(function), Argument(std::move(argument))
{
}

void TThread::Body()
{
    // The function owns the argument: the entry drops when the function returns.
    TApp::RunGuarded([this] { Function(std::move(Argument)); });
    // Last touch of the handle: after this the main thread may drop it.
    Running.store(false, std::memory_order_release);
}
