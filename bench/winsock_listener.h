#pragma once

// What the Winsock floor programs share: the listening socket, made as
// Pellmoor makes its own (IPv4, the wildcard address, a backlog of 5, no
// socket option), and the line that says it listens.

#include <cstdio>
#include <winsock2.h>

// The socket listening on port, or INVALID_SOCKET once the reason is said
// on standard error under the program's name.
inline SOCKET ListenOn(int port, const char* program)
{
    WSADATA details;
    if (::WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        std::fprintf(stderr, "%s: Windows Sockets would not start\n", program);
        return INVALID_SOCKET;
    }
    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    if (listening == INVALID_SOCKET ||
        ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 5) != 0) {
        std::fprintf(stderr, "%s: cannot listen on port %d\n", program, port);
        return INVALID_SOCKET;
    }
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    return listening;
}
