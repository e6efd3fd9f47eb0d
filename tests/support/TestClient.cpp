/*
 * Client helpers for tests: connecting to loopback with retries until a deadline, sending and
 * receiving with every wait bounded by poll, a one-shot request and reply exchange, connected
 * socket pairs, and a close that resets. A server that stops answering ends a call with what was
 * got so far rather than blocking it.
 */
#include "support/TestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace TestClient {

namespace {

// Waits until the handle is ready for events; false on time-out or a failed poll.
bool WaitFor(int handle, short events, int timeoutMs)
{
    for (;;) {
        pollfd entry{handle, events, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        // When a signal interrupts poll it is tried again, and the full timeout starts over.
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

bool TryAgain()
{
    // Errors that mean the call can simply be repeated.
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

using TClock = std::chrono::steady_clock;

int MillisecondsUntil(TClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    // Clamped at zero, so a deadline already passed makes poll return at once; a negative timeout
    // would make it wait forever.
    return static_cast<int>(std::max<long long>(left, 0));
}

// One connect that waits at most until the deadline, however often the
// kernel has to send the handshake again; the socket is left blocking, as a
// plain connect leaves it. False with errno telling why.
bool ConnectBefore(int handle, const sockaddr_in& address, TClock::time_point deadline)
{
    // Non-blocking, so connect returns EINPROGRESS and poll bounds the wait, not the kernel's
    // handshake retries.
    const int flags = ::fcntl(handle, F_GETFL);
    ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    bool connected = ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        // ETIMEDOUT stays when poll timed out; otherwise SO_ERROR holds the connect's outcome, 0
        // on success.
        int failure = ETIMEDOUT;
        socklen_t length = sizeof failure;
        if (WaitFor(handle, POLLOUT, MillisecondsUntil(deadline)))
            ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &length);
        connected = failure == 0;
        // Passes the failure on in errno. An immediate failure such as a refusal keeps the errno
        // that connect set.
        errno = failure;
    }
    ::fcntl(handle, F_SETFL, flags);
    return connected;
}

} // namespace

int Connect(std::uint16_t port, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A fresh socket for each attempt, since a socket whose connect failed is not reused.
        const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
        if (handle < 0)
            return -1;
        if (ConnectBefore(handle, address, deadline))
            return handle;
        ::close(handle);
        // Refused or reset: the server is not listening yet, or let us go.
        if (TClock::now() >= deadline)
            return -1;
        // With a 1000 ms timeout, 25 ms between attempts allows up to about 40 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::size_t Send(int handle, std::string_view bytes, int timeoutMs)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The timeout bounds each wait for buffer space, not the whole send, so a slow but steady
        // reader can take longer overall.
        if (!WaitFor(handle, POLLOUT, timeoutMs))
            break;
        // MSG_NOSIGNAL makes a closed peer give EPIPE rather than a SIGPIPE signal.
        const ssize_t sent = ::send(handle, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && TryAgain())
            continue;
        // A send of zero or a real error stops the loop, and the count taken so far is returned.
        if (sent <= 0)
            break;
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

bool SendAll(int handle, std::string_view bytes, int timeoutMs)
{
    return Send(handle, bytes, timeoutMs) == bytes.size();
}

const char* EndingName(TEnding ending)
{
    switch (ending) {
    case TEnding::Enough:
        return "all that was wanted";
    case TEnding::Closed:
        return "an orderly close";
    case TEnding::Reset:
        return "a reset";
    case TEnding::Silent:
        break;
    }
    // Silent breaks out to here, as does any value outside the enum.
    return "silence";
}

TReceived Receive(int handle, int timeoutMs, std::size_t wanted, bool slowly)
{
    TReceived received;
    char buffer[64 * 1024];
    // A slow read takes at most 4096 bytes per recv and sleeps 1 ms every 32nd round, so at most
    // 128 KiB arrive between sleeps.
    const std::size_t pieceSize = slowly ? 4096 : sizeof buffer;
    for (int round = 1; received.Bytes.size() < wanted; ++round) {
        // On timeout, what came so far is returned and Ending is left as it was.
        if (!WaitFor(handle, POLLIN, timeoutMs))
            return received;
        const ssize_t got =
            ::recv(handle, buffer, std::min(pieceSize, wanted - received.Bytes.size()), MSG_DONTWAIT);
        if (got < 0 && TryAgain())
            continue;
        if (got <= 0) {
            // A recv of 0 is an orderly close; any other error, such as ECONNRESET, counts as a
            // reset.
            received.Ending = got == 0 ? TEnding::Closed : TEnding::Reset;
            return received;
        }
        received.Bytes.append(buffer, static_cast<std::size_t>(got));
        if (slowly && round % 32 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    received.Ending = TEnding::Enough;
    return received;
}

bool ReadUntilClosed(int handle, std::string& received, int timeoutMs)
{
    // True only for an orderly close. A reset or a timeout gives false, but the bytes received are
    // still appended.
    TReceived rest = Receive(handle, timeoutMs);
    received += rest.Bytes;
    return rest.Ending == TEnding::Closed;
}

TExchange Exchange(const std::string& request, std::uint16_t port)
{
    TExchange exchange;
    const int handle = Connect(port);
    if (handle < 0)
        return exchange;
    exchange.Connected = true;
    // The send's result is not checked: the reply is read whatever part of the request went.
    SendAll(handle, request, ServerWaitMs);
    exchange.Closed = ReadUntilClosed(handle, exchange.Received, ServerWaitMs);
    ::close(handle);
    return exchange;
}

std::pair<int, int> SocketPair()
{
    int handles[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, handles);
    // If socketpair fails, both handles stay -1, which callers take as no pair.
    return {handles[0], handles[1]};
}

std::pair<int, int> LoopbackPair()
{
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address has port 0, so bind picks a free port, which getsockname then reads back.
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listening, 1) != 0
        || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listening >= 0)
            ::close(listening);
        return {-1, -1};
    }
    // The connect completes against the listen backlog before accept runs, so a single thread can
    // do both.
    const int connecting = Connect(ntohs(address.sin_port));
    const int accepted = connecting < 0 ? -1 : ::accept(listening, nullptr, nullptr);
    ::close(listening);
    if (accepted < 0) {
        if (connecting >= 0)
            ::close(connecting);
        return {-1, -1};
    }
    // The accepted end comes first, as the server's side, and the connecting end second, as the
    // client.
    return {accepted, connecting};
}

void CloseWithReset(int handle)
{
    // Linger on with a time of zero makes close drop unsent data and send a reset over TCP.
    linger option{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(handle);
}

} // namespace TestClient
