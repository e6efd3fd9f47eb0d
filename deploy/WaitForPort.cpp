// pellmoor-wait-port PORT SECONDS: returns once PORT can be bound the way the
// server binds it, or fails after SECONDS.
//
// The server's listening socket asks for no address reuse, so after it has
// served clients and exited, its port stays unbindable while the closed
// connections sit in TIME_WAIT (about a minute). A server started in that
// minute runs on serving no one. The service runs this first, so a restart
// always comes back listening.

#include "TPortProbe.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Returns the number, or -1 when the text is not a whole number in range.
long ParseNumber(const char* text, long highest)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > highest)
        return -1;
    return value;
}

// Returns the exit status: 0 once bound, 1 when the time ran out or waiting cannot help.
int WaitForPort(std::uint16_t port, long seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    bool toldWaiting = false;
    for (;;) {
        const int error = TPortProbe().TryBind(port);
        const long waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        if (error == 0) {
            if (toldWaiting)
                std::fprintf(stderr, "port %u is free after %ld s\n", port, waited);
            return 0;
        }
        // Only a port in use frees itself; a missing capability does not.
        if (error != EADDRINUSE) {
            std::fprintf(stderr, "port %u cannot be bound: %s\n", port, std::strerror(error));
            return 1;
        }
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "port %u is still in use after %ld s; giving up\n", port, waited);
            return 1;
        }
        if (!toldWaiting)
            std::fprintf(stderr, "port %u is in use (closed connections in TIME_WAIT, or another program); "
                                 "waiting up to %ld s\n", port, seconds);
        toldWaiting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

} // namespace

int main(int argumentCount, char** arguments)
{
    const long port = argumentCount == 3 ? ParseNumber(arguments[1], 65535) : -1;
    const long seconds = argumentCount == 3 ? ParseNumber(arguments[2], 86400) : -1;
    if (port < 1 || seconds < 0) {
        std::fputs("usage: pellmoor-wait-port PORT SECONDS\n", stderr);
        return 2;
    }
    return WaitForPort(static_cast<std::uint16_t>(port), seconds);
}
