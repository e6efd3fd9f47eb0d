#include "server/SocketApi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

// The calls that make and accept connections; what a connection calls is in
// TSocketCalls.cpp, and the rules around both in ../SocketApi.cpp.
namespace SocketApi {

bool StartLibrary()
{
    return true;
}

THandle CreateTcp()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    return handle < 0 ? InvalidHandle : handle;
}

bool BindIpv4(THandle handle, std::uint32_t address, std::uint16_t port)
{
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_addr.s_addr = htonl(address);
    native.sin_port = htons(port);
    return ::bind(static_cast<int>(handle), reinterpret_cast<const sockaddr*>(&native), sizeof native) >= 0;
}

bool Listen(THandle handle, int backlog)
{
    return ::listen(static_cast<int>(handle), backlog) >= 0;
}

THandle Accept(THandle listening)
{
    const int handle = ::accept(static_cast<int>(listening), nullptr, nullptr);
    return handle < 0 ? InvalidHandle : handle;
}

// The monotonic clock as of the kernel's last tick (at most a few ms behind
// TClock, which is the same clock read exactly): read from memory the kernel
// shares with us, it costs a third of an exact read.
TClock::time_point CoarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return TClock::time_point(std::chrono::duration_cast<TClock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace SocketApi
