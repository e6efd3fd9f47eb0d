// The least a Windows server built like Pellmoor can do for each client of a
// burst: a blocking accept, a thread per client, the request's head read one
// byte per blocking recv up to the empty line that ends it, the answer in one
// send, and the close. No poll, no query, no clock, no file, no log, no
// socket option. bench/wine-accept.py bursts clients at it and at
// pellmoor.exe under Wine, so the difference says what Pellmoor's way of
// taking and serving a client costs on top of the calls no such server can
// leave out.
//
//   winsock_serve_floor.exe PORT ANSWER_BYTES
//
// Serves until it is killed; every answer is ANSWER_BYTES bytes of 'x'.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <winsock2.h>
#include <windows.h>

#include "winsock_listener.h"

namespace {

std::string Answer;

DWORD WINAPI Serve(void* argument)
{
    const auto client = reinterpret_cast<SOCKET>(argument);
    // The head ends at the first empty line; CRs are dropped as Pellmoor drops them.
    int lineLength = 0;
    char byte = 0;
    while (::recv(client, &byte, 1, 0) == 1) {
        if (byte == '\r')
            continue;
        if (byte != '\n') {
            ++lineLength;
            continue;
        }
        if (lineLength == 0) {
            ::send(client, Answer.data(), static_cast<int>(Answer.size()), 0);
            break;
        }
        lineLength = 0;
    }
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: winsock_serve_floor PORT ANSWER_BYTES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    Answer.assign(static_cast<std::size_t>(std::atoll(argv[2])), 'x');
    const SOCKET listening = ListenOn(port, "winsock_serve_floor");
    if (listening == INVALID_SOCKET)
        return 1;
    for (;;) {
        const SOCKET client = ::accept(listening, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            continue;
        // The same stack reservation as Pellmoor's connection threads.
        const HANDLE thread = ::CreateThread(nullptr, 256 * 1024, &Serve, reinterpret_cast<void*>(client),
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr)
            ::closesocket(client);
        else
            ::CloseHandle(thread);
    }
}
