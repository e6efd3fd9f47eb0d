#include "support/TestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace TestClient {

int Connect(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
        if (handle < 0)
            return -1;
        if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return handle;
        ::close(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
}

bool SendAll(int handle, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(handle, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReadUntilClosed(int handle, std::string& received, int timeoutMs)
{
    char buffer[65536];
    for (;;) {
        pollfd entry{handle, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(handle, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

TExchange Exchange(const std::string& request, std::uint16_t port)
{
    TExchange exchange;
    const int handle = Connect(port);
    if (handle < 0)
        return exchange;
    exchange.Connected = true;
    SendAll(handle, request);
    exchange.Closed = ReadUntilClosed(handle, exchange.Received);
    ::close(handle);
    return exchange;
}

std::pair<int, int> SocketPair()
{
    int handles[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, handles);
    return {handles[0], handles[1]};
}

std::pair<int, int> LoopbackPair()
{
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listening, 1) != 0
        || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listening >= 0)
            ::close(listening);
        return {-1, -1};
    }
    const int connecting = Connect(ntohs(address.sin_port));
    const int accepted = connecting < 0 ? -1 : ::accept(listening, nullptr, nullptr);
    ::close(listening);
    if (accepted < 0) {
        if (connecting >= 0)
            ::close(connecting);
        return {-1, -1};
    }
    return {accepted, connecting};
}

void CloseWithReset(int handle)
{
    linger option{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(handle);
}

} // namespace TestClient
