#include "server/SocketApi.h"

#include <winsock2.h>

// The calls that make and accept connections; what a connection calls is in
// TSocketCalls.cpp, and the rules around both in ../SocketApi.cpp.
namespace SocketApi {

namespace {

SOCKET Native(THandle handle)
{
    return static_cast<SOCKET>(handle);
}

} // namespace

bool StartLibrary()
{
    WSADATA details;
    return ::WSAStartup(MAKEWORD(2, 2), &details) == 0;
}

THandle CreateTcp()
{
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
    return handle == INVALID_SOCKET ? InvalidHandle : static_cast<THandle>(handle);
}

bool BindIpv4(THandle handle, std::uint32_t address, std::uint16_t port)
{
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_addr.s_addr = htonl(address);
    native.sin_port = htons(port);
    return ::bind(Native(handle), reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

bool Listen(THandle handle, int backlog)
{
    return ::listen(Native(handle), backlog) == 0;
}

THandle Accept(THandle listening)
{
    const SOCKET handle = ::accept(Native(listening), nullptr, nullptr);
    return handle == INVALID_SOCKET ? InvalidHandle : static_cast<THandle>(handle);
}

// The steady clock is cheap enough here that no coarser one is worth it.
TClock::time_point CoarseNow()
{
    return TClock::now();
}

} // namespace SocketApi
