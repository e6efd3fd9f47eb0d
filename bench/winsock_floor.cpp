// The least a Windows server can do to read a request one byte per receive
// call: one blocking socket, one blocking one-byte recv per byte, no poll, no
// query, no clock, no socket option. bench/wine-read.sh times Pellmoor's
// read of the same bytes beside it, so the ratio says what Pellmoor's rules
// around each receive cost on top of the receive itself.
//
//   winsock_floor.exe PORT BYTES
//
// Accepts one client on PORT, reads BYTES bytes (or up to its end of input),
// answers with one line naming the count, closes, and exits 0 when all BYTES came.

#include <cstdio>
#include <cstdlib>
#include <winsock2.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: winsock_floor PORT BYTES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long long wanted = std::atoll(argv[2]);
    WSADATA details;
    if (::WSAStartup(MAKEWORD(2, 2), &details) != 0)
        return 1;
    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    if (listening == INVALID_SOCKET || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 5) != 0) {
        std::fprintf(stderr, "winsock_floor: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    const SOCKET client = ::accept(listening, nullptr, nullptr);
    if (client == INVALID_SOCKET)
        return 1;
    long long count = 0;
    char byte = 0;
    while (count < wanted && ::recv(client, &byte, 1, 0) == 1)
        ++count;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "read %lld\n", count);
    ::send(client, line, length, 0);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
    ::closesocket(listening);
    std::printf("read %lld of %lld bytes\n", count, wanted);
    return count == wanted ? 0 : 1;
}
