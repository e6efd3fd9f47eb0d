// The least a Windows server can do to read a request one byte per receive
// call: one blocking socket, one blocking one-byte recv per byte, no poll, no
// query, no clock, no socket option. bench/wine-read.py times Pellmoor's
// read of the same bytes beside it, so the ratio says what Pellmoor's rules
// around each receive cost on top of the receive itself.
//
//   winsock_floor.exe PORT BYTES [--poll-listener]
//
// Accepts one client on PORT, reads BYTES bytes (or up to its end of input),
// answers with one line naming the count, closes, and exits 0 when all BYTES came.
//
// --poll-listener adds what Pellmoor's main loop must do while a client is
// read: a second thread polls the listening socket with a zero time-out
// without pause, giving way after each poll as Pellmoor's loop does after
// one that found no client. Under Wine each of those polls is a call on the
// same wineserver as the receives, so this floor says what the receives
// cost beside a loop like ours, and the plain one what they cost alone.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <winsock2.h>

#include "winsock_listener.h"

int main(int argc, char** argv)
{
    const bool pollListener = argc == 4 && std::strcmp(argv[3], "--poll-listener") == 0;
    if (argc != 3 && !pollListener) {
        std::fprintf(stderr, "usage: winsock_floor PORT BYTES [--poll-listener]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long long wanted = std::atoll(argv[2]);
    const SOCKET listening = ListenOn(port, "winsock_floor");
    if (listening == INVALID_SOCKET)
        return 1;
    const SOCKET client = ::accept(listening, nullptr, nullptr);
    if (client == INVALID_SOCKET)
        return 1;
    std::atomic<bool> reading{true};
    std::thread poller;
    if (pollListener) {
        poller = std::thread([&] {
            while (reading.load(std::memory_order_relaxed)) {
                WSAPOLLFD entry{};
                entry.fd = listening;
                entry.events = POLLRDNORM;
                ::WSAPoll(&entry, 1, 0);
                ::SwitchToThread();
            }
        });
    }
    long long count = 0;
    char byte = 0;
    while (count < wanted && ::recv(client, &byte, 1, 0) == 1)
        ++count;
    reading = false;
    if (poller.joinable())
        poller.join();
    char line[64];
    const int length = std::snprintf(line, sizeof line, "read %lld\n", count);
    ::send(client, line, length, 0);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
    ::closesocket(listening);
    std::printf("read %lld of %lld bytes\n", count, wanted);
    return count == wanted ? 0 : 1;
}
