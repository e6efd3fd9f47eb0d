#include "support/TFakeSocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The one fake in use; its calls are static, as the table wants plain functions.
TFakeSocketCalls* Active = nullptr;

// Takes the next step off the script; nothing when it has run out.
bool Next(std::deque<TFakeSocketCalls::TStep>& script, TFakeSocketCalls::TStep& step)
{
    if (script.empty())
        return false;
    step = std::move(script.front());
    script.pop_front();
    return true;
}

ssize_t Fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

const TSocketCalls TFakeSocketCalls::Calls = {&Receive, &Send, &Poll, &BytesWaiting, &Shutdown, &Connect, &Close};

TFakeSocketCalls::TFakeSocketCalls() : Replaced(TSocketCalls::InUse)
{
    if (Active != nullptr)
        throw std::logic_error("one socket fake at a time");
    Active = this;
    TSocketCalls::InUse = &Calls;
}

TFakeSocketCalls::~TFakeSocketCalls()
{
    TSocketCalls::InUse = Replaced;
    Active = nullptr;
}

ssize_t TFakeSocketCalls::Receive(int, void* buffer, std::size_t size, int)
{
    ++Active->ReceiveCalls;
    auto& script = Active->Receives;
    if (!script.empty() && script.front().Kind == TStep::Bytes) {
        // A step of bytes lasts until receives have taken all of it.
        std::string& data = script.front().Data;
        const std::size_t count = std::min(size, data.size());
        std::memcpy(buffer, data.data(), count);
        data.erase(0, count);
        if (data.empty())
            script.pop_front();
        return static_cast<ssize_t>(count);
    }
    TStep step;
    const bool scripted = Next(script, step);
    if (scripted && step.Kind == TStep::Failure)
        return Fail(step.Error);
    if (!scripted && Active->EndlessReceives) {
        std::memset(buffer, 'x', size);
        return static_cast<ssize_t>(size);
    }
    return 0;
}

ssize_t TFakeSocketCalls::Send(int, const void* buffer, std::size_t size, int)
{
    ++Active->SendCalls;
    TStep step;
    std::size_t limit = Active->SendLimit;
    if (Next(Active->Sends, step)) {
        if (step.Kind == TStep::Failure)
            return Fail(step.Error);
        limit = step.Kind == TStep::AtMost ? step.Count : 0;
    }
    const std::size_t count = std::min(size, limit);
    Active->Sent.append(static_cast<const char*>(buffer), count);
    return static_cast<ssize_t>(count);
}

int TFakeSocketCalls::Poll(pollfd* entries, nfds_t count, int)
{
    ++Active->PollCalls;
    TStep step;
    if (Next(Active->Polls, step)) {
        if (step.Kind == TStep::Failure)
            return static_cast<int>(Fail(step.Error));
        if (step.Kind == TStep::TimeOut)
            return 0;
    }
    for (nfds_t index = 0; index < count; ++index)
        entries[index].revents = entries[index].events;
    return static_cast<int>(count);
}

int TFakeSocketCalls::BytesWaiting(int, int* count)
{
    const auto& script = Active->Receives;
    const bool waiting = !script.empty() && script.front().Kind == TStep::Bytes;
    *count = waiting ? static_cast<int>(script.front().Data.size()) : 0;
    return 0;
}

int TFakeSocketCalls::Shutdown(int, int)
{
    ++Active->ShutdownCalls;
    return 0;
}

int TFakeSocketCalls::Connect(int, const sockaddr* address, socklen_t)
{
    // SocketApi connects only to dissolve a connection.
    if (address->sa_family != AF_UNSPEC)
        return static_cast<int>(Fail(EINVAL));
    ++Active->AbortCalls;
    return 0;
}

int TFakeSocketCalls::Close(int)
{
    ++Active->CloseCalls;
    return 0;
}
