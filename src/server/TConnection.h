#pragma once

#include "server/TSocket.h"
#include "server/TSocketStream.h"

#include <cstdint>
#include <memory>

// An accepted client socket and the byte stream over it.
class TConnection {
public:
    std::shared_ptr<TSocket> Socket;
    // Made with auto-close on: closing the stream closes the socket.
    std::shared_ptr<TSocketStream> Stream;

    // Performs no input or output and cannot fail.
    static std::shared_ptr<TConnection> Create(std::shared_ptr<TSocket> socket);

    // Closes the stream, then the socket; the handle is closed exactly once,
    // however often this runs. Returns 0.
    std::int32_t Close();
};
