#include "server/SocketApi.h"

namespace SocketApi {

int WaitBudgetMs(int timeoutMs, TClock::time_point deadline)
{
    if (deadline == NoDeadline)
        return timeoutMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0)
        return 0;
    return left < timeoutMs ? static_cast<int>(left) : timeoutMs;
}

} // namespace SocketApi
