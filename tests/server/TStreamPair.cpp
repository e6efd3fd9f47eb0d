/*
 * Builds a test fixture that joins a server-side TSocket and its auto-closing stream on one end of
 * a connected pair with a raw peer descriptor on the other, over a Unix socket pair or loopback
 * TCP. Free helpers send or receive on the peer with a bounded wait per step, and TPeerSender
 * sends pieces from its own thread until Finish joins it.
 */
#include "TStreamPair.h"

#include "support/TestClient.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::pair<int, int> MakeEnds(TTransport transport)
{
    // The first end of the pair goes to the server's socket and the second to the peer.
    return transport == TTransport::UnixPair ? TestClient::SocketPair() : TestClient::LoopbackPair();
}

} // namespace

TStreamPair::TStreamPair(TTransport transport, int idleTimeoutMs)
    : TStreamPair(transport, MakeEnds(transport), idleTimeoutMs)
{
}

TStreamPair::TStreamPair(TTransport transport, std::pair<int, int> ends, int idleTimeoutMs)
    : Handle(ends.first),
      Peer(ends.second),
      Socket(std::make_shared<TSocket>(ends.first < 0 ? SocketApi::InvalidHandle : ends.first, idleTimeoutMs)),
      Stream(Socket, true),
      Transport(transport)
{
}

TStreamPair::~TStreamPair()
{
    // Only the peer is closed here; the server end is left to the socket and stream.
    ClosePeer();
}

void TStreamPair::EndPeerInput()
{
    ::shutdown(Peer, SHUT_WR);
}

void TStreamPair::ClosePeer()
{
    if (Peer < 0)
        return;
    ::close(Peer);
    // Setting -1 turns later ClosePeer, DropPeer and destructor calls into no-ops.
    Peer = -1;
}

void TStreamPair::DropPeer()
{
    if (Peer < 0)
        return;
    // Loopback peers are closed with a reset; a Unix pair is simply closed.
    if (Transport == TTransport::Loopback)
        TestClient::CloseWithReset(Peer);
    else
        ::close(Peer);
    Peer = -1;
}

bool SendBounded(int handle, std::string_view bytes, int timeoutMs)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd entry{handle, POLLOUT, 0};
        // The timeout bounds each wait for room, not the whole send.
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
        const ssize_t sent = ::send(handle, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveCount(int handle, std::string& received, std::size_t count, bool slowly, int timeoutMs)
{
    char buffer[65536];
    // For example, 8 MiB read slowly takes 2048 rounds of 4096 bytes, sleeping 64 times.
    const std::size_t pieceSize = slowly ? 4096 : sizeof buffer;
    for (int round = 1; received.size() < count; ++round) {
        pollfd entry{handle, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // Capping each read at the bytes still wanted keeps received from passing count.
        const ssize_t got = ::recv(handle, buffer, std::min(pieceSize, count - received.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(got));
        if (slowly && round % 32 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitForBytesWaiting(int handle, std::int32_t count)
{
    // Checks about once a millisecond and needs the exact count, not at least it.
    for (int tick = 0; tick < PeerWaitMs; ++tick) {
        if (SocketApi::BytesWaiting(handle) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TPeerSender::TPeerSender(int handle, std::vector<std::string> pieces, std::chrono::milliseconds pause,
                         bool endInput)
    : Thread([this, handle, pieces = std::move(pieces), pause, endInput] {
          bool sent = true;
          // Stops at the first piece that fails to send.
          for (std::size_t index = 0; index < pieces.size() && sent; ++index) {
              if (index > 0 && pause.count() > 0)
                  std::this_thread::sleep_for(pause);
              sent = SendBounded(handle, pieces[index]);
          }
          if (endInput)
              ::shutdown(handle, SHUT_WR);
          // Finish reads this only after joining, so the write is seen.
          AllSent = sent;
      })
{
}

bool TPeerSender::Finish()
{
    if (Thread.joinable())
        Thread.join();
    return AllSent;
}
