/*
 * Builds a connected pair of stream sockets, wraps the near end in a TSocket and its stream as the
 * server's side, and leaves the far end as a raw handle the test drives as the client. Feed cuts
 * the bytes into pieces and hands them to a TPeerSender, whose own thread sends them; WaitFed
 * joins that thread, and Unread peeks at what the near end still holds. The destructor shuts the
 * peer down both ways before joining the feeder, and closes it only after that.
 */
#include "support/TStreamPair.h"

#include "support/ProcessWatch.h"
#include "support/TestClient.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::pair<int, int> MakeEnds(TTransport transport)
{
    return transport == TTransport::UnixPair ? TestClient::SocketPair() : TestClient::LoopbackPair();
}

} // namespace

TStreamPair::TStreamPair(TTransport transport, int idleTimeoutMs)
    : TStreamPair(transport, MakeEnds(transport), idleTimeoutMs)
{
}

// A failed pair gives ends of -1. The socket then gets SocketApi::InvalidHandle while Handle keeps
// -1, so IsConnected is false. Socket is declared before Stream, so it already exists when Stream
// is given it.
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
    // Guarded because ClosePeer or DropPeer may already have set Peer to -1.
    if (Peer >= 0)
        ::shutdown(Peer, SHUT_RDWR);
    WaitFed();
    ClosePeer();
}

void TStreamPair::Feed(std::string bytes, bool endInput, const std::vector<std::size_t>& cuts)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Each cut is an absolute offset, taken in ascending order: "abcdef" with cuts {2, 4} gives
    // "ab", "cd" and "ef". With no cuts there is one piece and no pause.
    for (const std::size_t cut : cuts) {
        pieces.push_back(bytes.substr(start, cut - start));
        start = cut;
    }
    pieces.push_back(bytes.substr(start));
    // emplace destroys any earlier feeder first, and that destructor joins its thread.
    Feeder.emplace(Peer, std::move(pieces), std::chrono::milliseconds(cuts.empty() ? 0 : 1), endInput);
}

bool TStreamPair::WaitFed()
{
    // With no feed started there is nothing to wait for, so this counts as all sent.
    return !Feeder || Feeder->Finish();
}

std::string TStreamPair::Unread() const
{
    // Once the socket has closed the handle, its number may belong to something else, so it is not
    // read.
    if (!Socket->IsOpen())
        return {};
    std::string waiting(256 * 1024, '\0');
    // Peeks up to 256 KiB without blocking. Nothing waiting, a closed end or an error all give an
    // empty string.
    const ssize_t got = ::recv(Handle, waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
    waiting.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return waiting;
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
    Peer = -1;
}

void TStreamPair::DropPeer()
{
    if (Peer < 0)
        return;
    // Over TCP this makes close send a reset; a Unix pair has no reset.
    if (Transport == TTransport::Loopback)
        TestClient::CloseWithReset(Peer);
    else
        ::close(Peer);
    Peer = -1;
}

bool WaitForBytesWaiting(int handle, std::int32_t count)
{
    // Waits for the count to match exactly, so more bytes than expected also fails once the wait
    // runs out.
    return ProcessWatch::WaitUntil([&] { return SocketApi::BytesWaiting(handle) == count; },
                                   std::chrono::milliseconds(TestClient::PeerWaitMs));
}

TPeerSender::TPeerSender(int handle, std::vector<std::string> pieces, std::chrono::milliseconds pause,
                         bool endInput)
    : Thread([this, handle, pieces = std::move(pieces), pause, endInput] {
          bool sent = true;
          auto lastSent = std::chrono::steady_clock::now();
          // Stops at the first piece that was not fully sent.
          for (std::size_t index = 0; index < pieces.size() && sent; ++index) {
              if (index > 0 && pause.count() > 0)
                  std::this_thread::sleep_for(pause);
              sent = TestClient::SendAll(handle, pieces[index]);
              const auto now = std::chrono::steady_clock::now();
              // The gap runs from the end of one send to the end of the next, so it includes the
              // pause and the time the second send took.
              if (index > 0)
                  LongestGap = std::max(LongestGap, now - lastSent);
              lastSent = now;
          }
          // Input is ended even when a send failed.
          if (endInput)
              ::shutdown(handle, SHUT_WR);
          AllSent = sent;
      })
{
}

bool TPeerSender::Finish()
{
    // The joinable check lets Finish run again from the destructor after an explicit call.
    if (Thread.joinable())
        Thread.join();
    return AllSent;
}
