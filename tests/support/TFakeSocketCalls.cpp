#include "support/TFakeSocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The one fake in use; its calls are static, as the table wants plain functions.
TFakeSocketCalls* Active = nullptr;

// Takes the next step off the script; nothing when it has run out.
bool Next(std::deque<TFakeSocketCalls::TStep>& script, TFakeSocketCalls::TStep& step)
{
    // An empty script returns false and leaves step as it was, so the caller applies its run-out
    // default.
    if (script.empty())
        return false;
    step = std::move(script.front());
    script.pop_front();
    return true;
}

// A scripted failure, told as the platform's table tells it.
int Fail(int error, TSocketCalls::TFailure& why)
{
    // Only EINTR and EAGAIN map to the retryable kinds; any other errno, such as ECONNRESET,
    // becomes Other.
    if (error == EINTR)
        why = TSocketCalls::TFailure::Interrupted;
    else if (error == EAGAIN)
        why = TSocketCalls::TFailure::WouldBlock;
    else
        why = TSocketCalls::TFailure::Other;
    return -1;
}

} // namespace

// PollFirst is copied from the system table, and Abort stays null where the system has none, so
// code under test keeps each platform's rules.
TFakeSocketCalls::TFakeSocketCalls()
    : Calls{.PollFirst = TSocketCalls::System.PollFirst,
            .Receive = &Receive,
            .Send = &Send,
            .Poll = &Poll,
            .BytesWaiting = &BytesWaiting,
            .ShutdownSend = &ShutdownSend,
            .Abort = TSocketCalls::System.Abort != nullptr ? &Abort : nullptr,
            .Close = &Close},
      Replaced(TSocketCalls::InUse)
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

std::ptrdiff_t TFakeSocketCalls::Receive(THandle, void* buffer, std::size_t size, TFailure& why)
{
    ++Active->ReceiveCalls;
    auto& script = Active->Receives;
    // A Bytes step is used up across calls: with 10 bytes scripted and size 4, receives return 4,
    // 4 and then 2, and only the last one pops the step.
    if (!script.empty() && script.front().Kind == TStep::Bytes) {
        // A step of bytes lasts until receives have taken all of it.
        std::string& data = script.front().Data;
        const std::size_t count = std::min(size, data.size());
        std::memcpy(buffer, data.data(), count);
        data.erase(0, count);
        if (data.empty())
            script.pop_front();
        return static_cast<std::ptrdiff_t>(count);
    }
    TStep step;
    const bool scripted = Next(script, step);
    // Any other scripted kind, Nothing among them, falls through to 0, end of input.
    if (scripted && step.Kind == TStep::Failure)
        return Fail(step.Error, why);
    if (!scripted && Active->EndlessReceives) {
        std::memset(buffer, 'x', size);
        return static_cast<std::ptrdiff_t>(size);
    }
    return 0;
}

std::ptrdiff_t TFakeSocketCalls::Send(THandle, const void* buffer, std::size_t size, bool, TFailure& why)
{
    ++Active->SendCalls;
    TStep step;
    std::size_t limit = Active->SendLimit;
    if (Next(Active->Sends, step)) {
        if (step.Kind == TStep::Failure)
            return Fail(step.Error, why);
        // A scripted AtMost caps this one send at Count, and any other step takes 0 bytes;
        // SendLimit applies only once the script is empty.
        limit = step.Kind == TStep::AtMost ? step.Count : 0;
    }
    const std::size_t count = std::min(size, limit);
    Active->Sent.append(static_cast<const char*>(buffer), count);
    return static_cast<std::ptrdiff_t>(count);
}

int TFakeSocketCalls::Poll(THandle, TSocketCalls::TEvent, int, TFailure& why)
{
    ++Active->PollCalls;
    TStep step;
    if (Next(Active->Polls, step)) {
        if (step.Kind == TStep::Failure)
            return Fail(step.Error, why);
        if (step.Kind == TStep::TimeOut)
            return 0;
    }
    return 1;
}

int TFakeSocketCalls::BytesWaiting(THandle, std::int32_t& count)
{
    ++Active->CountCalls;
    if (!Active->Counts.empty()) {
        const int scripted = Active->Counts.front();
        Active->Counts.pop_front();
        if (scripted < 0)
            return -1;
        count = scripted;
        return 0;
    }
    const auto& script = Active->Receives;
    const bool waiting = !script.empty() && script.front().Kind == TStep::Bytes;
    // Without scripted counts, the count is what Receive would hand out next: the rest of the
    // front Bytes step, or the int32 maximum for an empty script with EndlessReceives, else 0.
    if (waiting)
        count = static_cast<std::int32_t>(script.front().Data.size());
    else
        count = script.empty() && Active->EndlessReceives ? std::numeric_limits<std::int32_t>::max() : 0;
    return 0;
}

void TFakeSocketCalls::ShutdownSend(THandle)
{
    ++Active->ShutdownCalls;
}

void TFakeSocketCalls::Abort(THandle)
{
    ++Active->AbortCalls;
}

void TFakeSocketCalls::Close(THandle)
{
    ++Active->CloseCalls;
}
