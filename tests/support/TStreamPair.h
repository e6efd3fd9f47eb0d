#pragma once

#include "server/TSocket.h"
#include "server/TSocketStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// How the two ends of a test connection are joined: a Unix socket pair needs no
// network at all; loopback TCP is what a client really uses, and the only one
// of the two that knows a reset.
enum class TTransport { UnixPair, Loopback };

// The one place a transport's name is written: test names and failure messages.
inline const char* NameOf(TTransport transport)
{
    return transport == TTransport::UnixPair ? "UnixPair" : "Loopback";
}

// Names the instances of a suite run over both transports.
inline std::string TransportName(const ::testing::TestParamInfo<TTransport>& info)
{
    return NameOf(info.param);
}

#define OVER_BOTH_TRANSPORTS(suite) \
    INSTANTIATE_TEST_SUITE_P(Transports, suite, \
                             ::testing::Values(TTransport::UnixPair, TTransport::Loopback), TransportName)

inline void PrintTo(TTransport transport, std::ostream* out)
{
    *out << NameOf(transport);
}

// Long enough never to fire on a slow, shared machine (a mebibyte read one
// byte per receive took a minute there while other suites ran), short enough
// that a read which waits by mistake ends its test instead of hanging it.
inline constexpr int TestIdleTimeoutMs = 120'000;

// Sends the pieces from a thread of its own, pausing between them, so that the
// reader under test meets bytes as a slow client sends them and a block larger
// than the socket buffers cannot stall the test. Every wait is bounded.
class TPeerSender {
public:
    TPeerSender(int handle, std::vector<std::string> pieces,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0), bool endInput = false);
    ~TPeerSender() { Finish(); }
    TPeerSender(const TPeerSender&) = delete;
    TPeerSender& operator=(const TPeerSender&) = delete;

    // Waits for the thread; true when every byte was taken.
    bool Finish();
    // The longest the sender was silent between two pieces, as the clock
    // saw it: the pause asked for, and whatever a loaded machine added to
    // it. Only meaningful after Finish.
    std::chrono::steady_clock::duration LongestSilence() const { return LongestGap; }

private:
    // Written by the sending thread; read only after it has been joined.
    bool AllSent = false;
    std::chrono::steady_clock::duration LongestGap{};
    std::thread Thread;
};

// A connected pair: our end as the server holds it (a TSocket and its
// auto-closing stream), the other end as a raw handle the test drives as its
// client. Over a Unix pair unless a test asks for loopback TCP.
class TStreamPair {
public:
    explicit TStreamPair(TTransport transport = TTransport::UnixPair, int idleTimeoutMs = TestIdleTimeoutMs);
    // Ends the client's side both ways first: a feed stuck on full buffers
    // then fails at once, and closing our side never waits out the close drain.
    ~TStreamPair();
    TStreamPair(const TStreamPair&) = delete;
    TStreamPair& operator=(const TStreamPair&) = delete;

    bool IsConnected() const { return Handle >= 0 && Peer >= 0; }

    // The client sends the bytes from a thread of its own, so that a request
    // larger than the socket buffers can be read while it is still being sent:
    // cut at the given positions with a short pause between pieces, so that
    // each arrives on its own, then, with endInput, it ends its sending side.
    void Feed(std::string bytes, bool endInput = true, const std::vector<std::size_t>& cuts = {});
    // Waits until the feed has sent everything or given up; true when all was taken.
    bool WaitFed();
    // The bytes still waiting at our end, left where they are. Only
    // meaningful after WaitFed.
    std::string Unread() const;

    // The client ends its sending side; it can still read what we send.
    void EndPeerInput();
    void ClosePeer();
    // The client vanishes: a reset over TCP; a Unix pair knows no reset, so
    // there it is a plain close.
    void DropPeer();

    // Our handle's number as made, kept after the socket closes it so that a
    // test can check it is gone.
    int Handle = -1;
    int Peer = -1;
    std::shared_ptr<TSocket> Socket;
    TSocketStream Stream;

private:
    TStreamPair(TTransport transport, std::pair<int, int> ends, int idleTimeoutMs);

    TTransport Transport;
    std::optional<TPeerSender> Feeder;
};

// Waits until exactly count bytes are waiting to be read on handle; false when
// that never happens within TestClient::PeerWaitMs.
bool WaitForBytesWaiting(int handle, std::int32_t count);
