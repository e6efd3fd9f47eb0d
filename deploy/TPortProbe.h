#pragma once

#include "server/SocketApi.h"

#include <cstdint>

// One TCP socket that tries to take a port through the server's own socket
// layer (the very calls its listening socket makes), so that a port it can
// bind is a port the server can bind right after it.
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
    SocketApi::THandle Handle = SocketApi::InvalidHandle;
    int CreateError = 0;
};
