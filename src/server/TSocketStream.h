#pragma once

#include "app/TMemoryShare.h"
#include "app/Text.h"
#include "server/TSocket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A line longer than this is not gathered: reading it raises the stream-read
// failure, so a client cannot make us hold an unbounded line in memory.
inline constexpr std::size_t MaxLineLength = 64 * 1024;

// The byte stream over a socket. It keeps no read-ahead buffer: every read is
// one receive, so nothing past what was asked for is ever taken from the socket.
class TSocketStream {
public:
    // With autoClose on, closing the stream also closes its socket.
    TSocketStream(std::shared_ptr<TSocket> socket, bool autoClose);

    // The next line without its end. A CR is dropped wherever it stands in the
    // line, not only before LF; LF or NUL ends the line and is consumed; end of
    // input ends it too, so after the client has closed its side every line is
    // empty. One receive per byte. Raises the stream-read failure when the line
    // passes MaxLineLength, or when a receive times out: a line the client
    // stopped sending half-way is not a line. Raises TMemoryBudgetExceeded when
    // the line's room cannot grow within the process's memory budget.
    TText ReadLine();
    // The same, taking at most byteBudget bytes from the socket (line ends and
    // CRs count), and lowering byteBudget by what it took. Raises the
    // stream-read failure on the first byte past the budget.
    TText ReadLine(std::size_t& byteBudget);

    // Raises the stream-read failure when no byte comes (end of input, a failed
    // receive or a time-out).
    std::uint8_t ReadByte();

    // The text's bytes in one send, then CR LF in a second send only when the
    // first took everything. Returns 1 when both sends took all, else 0; never raises.
    std::int32_t WriteLine(const TText& text);

    // Sends the whole block, continuing short sends. Raises the stream-write
    // failure when a send takes nothing; what went before stays sent.
    // moreFollows: another block comes at once (see SocketApi::Send).
    std::size_t WriteBuffer(const void* buffer, std::size_t size, bool moreFollows = false);

    // Never fails; a second call does nothing.
    void Close();

    bool IsOpen() const { return Socket != nullptr; }

private:
    std::shared_ptr<TSocket> Socket;
    bool AutoClose;
    // Kept between lines so that a request's lines reuse one allocation.
    std::string LineBytes;
    // The room LineBytes has grown to beyond what every stream starts with.
    TMemoryShare LineMemory;
};
