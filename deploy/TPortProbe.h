#pragma once

#include <cstdint>

// One TCP socket that tries to take a port exactly as the server's listening
// socket does (IPv4, every local address, no address-reuse option), so that a
// port it can bind is a port the server can bind right after it.
class TPortProbe {
public:
    // Raises nothing; a socket that could not be made reports the failure in TryBind.
    TPortProbe();
    ~TPortProbe();
    TPortProbe(const TPortProbe&) = delete;
    TPortProbe& operator=(const TPortProbe&) = delete;

    // Returns 0 when bound, otherwise the errno of the failed call.
    int TryBind(std::uint16_t port);

    // Never fails; a second call does nothing. A socket that was only bound
    // leaves no TIME_WAIT behind, so closing frees the port at once.
    void Close();

private:
    int Handle = -1;
    int CreateError = 0;
};
