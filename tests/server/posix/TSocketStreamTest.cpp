// The byte stream over a real socket: lines in, lines and blocks out, idle
// time-outs and interrupted waits. Each behaviour runs over a Unix socket pair
// and over loopback TCP.

#include "server/SocketApi.h"
#include "app/TStreamFailure.h"
#include "server/TSocketCalls.h"
#include "support/ProcessWatch.h"
#include "support/TStreamPair.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Long lines are compared by length first, so that a failure does not print
// tens of thousands of characters.
void ExpectSameText(const TText& actual, const TText& expected, const std::string& context)
{
    if (actual.size() > 100 || expected.size() > 100) {
        EXPECT_EQ(actual.size(), expected.size()) << context;
        EXPECT_TRUE(actual == expected) << context;
    } else {
        EXPECT_EQ(actual, expected) << context;
    }
}

// Every byte but the three that end or drop out of a line, as bytes and as the
// units they must become.
std::pair<std::string, TText> EveryPlainByte()
{
    std::string bytes;
    TText units;
    for (int code = 1; code < 256; ++code) {
        if (code == '\n' || code == '\r')
            continue;
        bytes += static_cast<char>(code);
        units += static_cast<char16_t>(code);
    }
    return {bytes, units};
}

// ---- Reading lines -------------------------------------------------------

class TSocketStreamReadLine : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TSocketStreamReadLine);

struct TLineCase {
    const char* Name;
    // Sent, after which the client ends its input.
    std::string Bytes;
    // Read in order; the last one is the line that end of input cuts off.
    std::vector<TText> Lines;
};

TEST_P(TSocketStreamReadLine, BytesBecomeLinesAndEndOfInputGivesEmptyLinesForEver)
{
    const auto [plainBytes, plainUnits] = EveryPlainByte();
    const TLineCase cases[] = {
        {"CR LF ends a line", "GET\r\n", {u"GET", u""}},
        {"lone LF ends a line", "GET\n", {u"GET", u""}},
        {"CR inside the line is dropped", "ab\rcd\n", {u"abcd", u""}},
        {"CRs anywhere are dropped", "\ra\r\r\rb\r", {u"ab"}},
        {"NUL ends a line", "ab\0cd\n"s, {u"ab", u"cd", u""}},
        {"NULs in a row", "\0\0"s, {u"", u"", u""}},
        {"empty line", "\n", {u"", u""}},
        {"empty line with CR", "\r\n", {u"", u""}},
        {"several lines", "one\ntwo\r\nthree", {u"one", u"two", u"three"}},
        {"end of input cuts the line", "abc", {u"abc"}},
        {"nothing at all", "", {u""}},
        {"long line", std::string(5000, 'x') + "\r\n", {TText(5000, u'x'), u""}},
        {"two bytes of e acute stay two units", "\xC3\xA9\n", {TText{195, 169}, u""}},
        {"every other byte keeps its code", plainBytes + "\n", {plainUnits, u""}},
        {"line of exactly the bound", std::string(MaxLineLength, 'a') + "\n", {TText(MaxLineLength, u'a'), u""}},
        {"exactly the bound, cut by end of input", std::string(MaxLineLength, 'a'), {TText(MaxLineLength, u'a')}},
        {"CRs do not count toward the bound", std::string(MaxLineLength, 'a') + "\r\r\n",
         {TText(MaxLineLength, u'a'), u""}},
        {"the bound is per line", std::string(40'000, 'a') + "\n" + std::string(40'000, 'b') + "\n",
         {TText(40'000, u'a'), TText(40'000, u'b'), u""}},
    };
    for (const auto& test : cases) {
        TStreamPair pair(GetParam());
        ASSERT_TRUE(pair.IsConnected());
        TPeerSender sender(pair.Peer, {test.Bytes}, 0ms, true);
        for (std::size_t index = 0; index < test.Lines.size(); ++index)
            ExpectSameText(pair.Stream.ReadLine(), test.Lines[index], std::string(test.Name) + ", line " + std::to_string(index));
        for (int later = 0; later < 3; ++later)
            EXPECT_EQ(pair.Stream.ReadLine(), u"") << test.Name << ", after the end";
        EXPECT_TRUE(sender.Finish()) << test.Name;
    }
}

TEST_P(TSocketStreamReadLine, LineLongerThanTheBoundRaisesWithoutWaitingForItsEnd)
{
    // The client stays connected and silent after the bytes: the failure must
    // come from the bound, not from the line ending or the time-out.
    for (const std::size_t length : {MaxLineLength + 1, std::size_t{200'000}}) {
        TStreamPair pair(GetParam());
        ASSERT_TRUE(pair.IsConnected());
        TPeerSender sender(pair.Peer, {std::string(length, 'a')});
        const auto start = Clock::now();
        try {
            pair.Stream.ReadLine();
            ADD_FAILURE() << "a line of " << length << " bytes was returned";
        } catch (const TStreamReadFailure& failure) {
            EXPECT_STREQ(failure.what(), "Error reading from stream");
        }
        // One that waited for more would only stop at the time-out.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TestIdleTimeoutMs)) << length;
        // Lets a sender still blocked on full buffers give up at once.
        pair.Socket->Close();
    }
}

TEST_P(TSocketStreamReadLine, LeavesEverythingAfterTheLineEndInTheSocket)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    TPeerSender sender(pair.Peer, {"GET\nH\0Z"s});
    ASSERT_TRUE(sender.Finish());
    ASSERT_TRUE(WaitForBytesWaiting(pair.Handle, 7));

    EXPECT_EQ(pair.Stream.ReadLine(), u"GET");
    EXPECT_EQ(SocketApi::BytesWaiting(pair.Handle), 3) << "a byte past the LF was taken";
    EXPECT_EQ(pair.Stream.ReadByte(), 'H');
    EXPECT_EQ(pair.Stream.ReadLine(), u"") << "ended by the NUL";
    EXPECT_EQ(SocketApi::BytesWaiting(pair.Handle), 1) << "a byte past the NUL was taken";
    EXPECT_EQ(pair.Stream.ReadByte(), 'Z');
}

TEST_P(TSocketStreamReadLine, SameLinesHoweverTheRequestArrives)
{
    const std::string request = "GET /index.html HTTP/1.0\r\nHost: pellmoor\r\n\r\n";
    const std::vector<TText> lines = {u"GET /index.html HTTP/1.0", u"Host: pellmoor", u""};

    std::vector<std::vector<std::string>> arrivals;
    for (std::size_t split = 0; split <= request.size(); ++split)
        arrivals.push_back({request.substr(0, split), request.substr(split)});
    std::vector<std::string> byteByByte;
    for (const char byte : request)
        byteByByte.emplace_back(1, byte);
    arrivals.push_back(byteByByte);

    for (std::size_t arrival = 0; arrival < arrivals.size(); ++arrival) {
        TStreamPair pair(GetParam());
        ASSERT_TRUE(pair.IsConnected());
        TPeerSender sender(pair.Peer, arrivals[arrival], 2ms);
        for (const TText& line : lines)
            EXPECT_EQ(pair.Stream.ReadLine(), line) << "arrival " << arrival << " in " << arrivals[arrival].size()
                                                    << " pieces, first " << arrivals[arrival][0].size() << " bytes";
        EXPECT_TRUE(sender.Finish());
    }
}

// ---- Reading bytes -------------------------------------------------------

class TSocketStreamReadByte : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TSocketStreamReadByte);

TEST_P(TSocketStreamReadByte, GivesEveryByteAsSentThenRaisesOnceTheClientHasClosed)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    TPeerSender sender(pair.Peer, {"\0\xFF\n\r"s}, 0ms, true);
    // Unlike a line, a byte read keeps CR, LF and NUL.
    for (const int expected : {0x00, 0xFF, 0x0A, 0x0D})
        EXPECT_EQ(pair.Stream.ReadByte(), expected);
    for (int later = 0; later < 2; ++later) {
        try {
            pair.Stream.ReadByte();
            ADD_FAILURE() << "a byte came after the client closed";
        } catch (const TStreamReadFailure& failure) {
            EXPECT_STREQ(failure.what(), "Error reading from stream");
        }
    }
}

// ---- Writing -------------------------------------------------------------

class TSocketStreamWrite : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TSocketStreamWrite);

TEST_P(TSocketStreamWrite, LineGoesOutAsLowBytesOfEachUnitThenCrLf)
{
    const struct {
        const char* Name;
        TText Text;
        std::string Bytes;
    } cases[] = {
        {"ascii", u"Hi", "\x48\x69\x0D\x0A"},
        {"empty", u"", "\r\n"},
        {"unit 321 goes out as 65", TText{321}, "A\r\n"},
        {"e acute as one byte", u"caf\u00E9", "caf\xE9\r\n"},
        {"highest unit", TText{0xFFFF}, "\xFF\r\n"},
        {"unit 256 goes out as NUL", TText{u'a', 256, u'b'}, "a\0b\r\n"s},
        {"NUL inside", TText(u"a\0b", 3), "a\0b\r\n"s},
    };
    for (const auto& test : cases) {
        TStreamPair pair(GetParam());
        ASSERT_TRUE(pair.IsConnected());
        EXPECT_EQ(pair.Stream.WriteLine(test.Text), 1) << test.Name;
        // End our direction so that the client can read to the end and see
        // that nothing more was sent.
        SocketApi::ShutdownSend(pair.Handle);
        std::string received;
        EXPECT_TRUE(TestClient::ReadUntilClosed(pair.Peer, received, TestClient::PeerWaitMs)) << test.Name;
        EXPECT_EQ(received, test.Bytes) << test.Name;
    }
}

TEST_P(TSocketStreamWrite, LineToAVanishedClientReturnsZeroAndTheProcessLives)
{
    // Without MSG_NOSIGNAL the send below would end this test program with SIGPIPE.
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    pair.DropPeer();
    // The first send after a reset can still be taken before the reset is seen.
    std::int32_t result = 1;
    ProcessWatch::WaitUntil([&] { return (result = pair.Stream.WriteLine(u"Hi")) == 0; },
                            std::chrono::milliseconds(TestClient::PeerWaitMs));
    EXPECT_EQ(result, 0);
    for (const TText text : {u"Hi", u""})
        EXPECT_EQ(pair.Stream.WriteLine(text), 0) << "text of " << text.size() << " units";
}

TEST_P(TSocketStreamWrite, BlockLargerThanTheSocketBuffersArrivesWholeAtASlowReader)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    std::string block(8 * 1024 * 1024, '\0');
    for (std::size_t index = 0; index < block.size(); ++index)
        block[index] = static_cast<char>((index * 131 + index / 251) & 0xFF);

    TestClient::TReceived received;
    std::jthread reader([&] {
        received = TestClient::Receive(pair.Peer, TestClient::PeerWaitMs, block.size(), true);
    });
    EXPECT_EQ(pair.Stream.WriteBuffer(block.data(), block.size()), block.size());
    reader.join();
    EXPECT_EQ(received.Ending, TestClient::TEnding::Enough);
    EXPECT_EQ(received.Bytes.size(), block.size());
    EXPECT_TRUE(received.Bytes == block) << "bytes arrived changed or out of order";
}

TEST_P(TSocketStreamWrite, BlockToAVanishedClientRaises)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    pair.DropPeer();
    // Larger than any socket buffer, so the failure cannot hide in one.
    const std::string block(4 * 1024 * 1024, 'x');
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            pair.Stream.WriteBuffer(block.data(), block.size());
            ADD_FAILURE() << "the block was taken, attempt " << attempt;
        } catch (const TStreamWriteFailure& failure) {
            EXPECT_STREQ(failure.what(), "Error writing to stream");
        }
    }
}

// ---- Idle time-out -------------------------------------------------------

class TSocketIdleTimeOut : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TSocketIdleTimeOut);

constexpr int ShortIdleMs = 200;

TEST_P(TSocketIdleTimeOut, LineReadRaisesWhenTheClientFallsSilentHalfWay)
{
    // What came before the silence is not a line: answering "GE" as if it were
    // would serve a request the client never finished.
    TStreamPair pair(GetParam(), ShortIdleMs);
    ASSERT_TRUE(pair.IsConnected());
    TPeerSender sender(pair.Peer, {"GE"});
    ASSERT_TRUE(sender.Finish());
    const auto start = Clock::now();
    EXPECT_THROW(pair.Stream.ReadLine(), TStreamReadFailure);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ShortIdleMs / 2));
}

TEST_P(TSocketIdleTimeOut, ByteReadRaisesWhenTheClientStaysSilent)
{
    TStreamPair pair(GetParam(), ShortIdleMs);
    ASSERT_TRUE(pair.IsConnected());
    const auto start = Clock::now();
    EXPECT_THROW(pair.Stream.ReadByte(), TStreamReadFailure);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ShortIdleMs / 2));
}

TEST_P(TSocketIdleTimeOut, StreamStaysAtItsEndAfterATimeOut)
{
    // A longer time-out here, so that a read that waited again would stand out
    // far beyond the generous bound below.
    constexpr int idleMs = 1'000;
    TStreamPair pair(GetParam(), idleMs);
    ASSERT_TRUE(pair.IsConnected());
    EXPECT_THROW(pair.Stream.ReadByte(), TStreamReadFailure);

    const auto start = Clock::now();
    for (int later = 0; later < 3; ++later)
        EXPECT_THROW(pair.Stream.ReadLine(), TStreamReadFailure);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * idleMs)) << "a later read waited again";

    // Bytes that come too late are not read either.
    ASSERT_TRUE(TestClient::SendAll(pair.Peer, "late\n"));
    ASSERT_TRUE(WaitForBytesWaiting(pair.Handle, 5));
    EXPECT_THROW(pair.Stream.ReadLine(), TStreamReadFailure);
    EXPECT_THROW(pair.Stream.ReadByte(), TStreamReadFailure);
}

TEST_P(TSocketIdleTimeOut, SteadyTrickleKeepsTheLineAliveLongAfterOneTimeOut)
{
    // The time-out counts silence between bytes, not the time a whole line
    // takes: a line sent a byte every twentieth of the time-out takes longer
    // than one time-out in all and must be read whole. A machine that stalls
    // the sender for most of a time-out makes the silence real, and then a
    // time-out would be right: such a trial proves nothing either way and
    // runs again, until one runs clean or the clock runs out.
    constexpr auto idle = 2'000ms;
    const std::string line = "a slow but steady client line";
    std::vector<std::string> pieces;
    for (const char byte : line + "\n")
        pieces.emplace_back(1, byte);
    const auto giveUp = Clock::now() + 120s;
    for (int trial = 1;; ++trial) {
        TStreamPair pair(GetParam(), static_cast<int>(idle.count()));
        ASSERT_TRUE(pair.IsConnected());
        TPeerSender sender(pair.Peer, pieces, 100ms);
        const auto start = Clock::now();
        std::optional<TText> read;
        try {
            read = pair.Stream.ReadLine();
        } catch (const TStreamReadFailure&) {
        }
        const auto took = Clock::now() - start;
        pair.EndPeerInput();
        sender.Finish();
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(sender.LongestSilence());
        if (silence < idle * 3 / 4) {
            ASSERT_TRUE(read) << "timed out, though the sender was never silent for more than " << silence.count()
                              << " ms (trial " << trial << ")";
            EXPECT_EQ(*read, TextFromBytes(line));
            EXPECT_GT(took, idle) << "the line took less than one time-out: it proves nothing";
            return;
        }
        ASSERT_LT(Clock::now(), giveUp) << "in every trial a loaded machine kept the sender silent for most of "
                                           "a time-out; the last time for "
                                        << silence.count() << " ms";
    }
}

TEST_P(TSocketIdleTimeOut, DeadlineEndsATrickleThatNeverFallsSilentForLong)
{
    // Each gap is far below the idle time-out, but the whole line would take
    // far longer than the deadline allows.
    constexpr int idleMs = 5'000;
    constexpr auto deadline = 600ms;
    TStreamPair pair(GetParam(), idleMs);
    ASSERT_TRUE(pair.IsConnected());
    pair.Socket->SetReceiveDeadline(SocketApi::TClock::now() + deadline);
    std::vector<std::string> pieces(60, "a");
    pieces.emplace_back("\n");
    TPeerSender sender(pair.Peer, pieces, 50ms);
    const auto start = Clock::now();
    EXPECT_THROW(pair.Stream.ReadLine(), TStreamReadFailure);
    EXPECT_GE(Clock::now() - start, deadline - 50ms);
    EXPECT_TRUE(pair.Socket->ReceiveTimedOut());
    EXPECT_THROW(pair.Stream.ReadByte(), TStreamReadFailure) << "the deadline holds for every later read";
    pair.Socket->Close();
}

TEST_P(TSocketIdleTimeOut, SendThatMakesNoProgressCountsAsTakingNothing)
{
    TStreamPair pair(GetParam(), ShortIdleMs);
    ASSERT_TRUE(pair.IsConnected());
    // The client never reads, so the socket buffers fill and stay full.
    const std::string block(8 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    EXPECT_THROW(pair.Stream.WriteBuffer(block.data(), block.size()), TStreamWriteFailure);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ShortIdleMs / 2));
    EXPECT_EQ(pair.Stream.WriteLine(TText(64 * 1024, u'y')), 0);
}

TEST(TSocketSendTimeOut, ClosingAfterASendTimedOutResetsInsteadOfLeavingTheBytesQueued)
{
    // An orderly close would leave the kernel holding everything still queued
    // for a client that takes nothing, for as long as that client likes; after
    // the abort the client meets a reset instead of the rest of the bytes.
    TStreamPair pair(TTransport::Loopback, ShortIdleMs);
    ASSERT_TRUE(pair.IsConnected());
    const std::string block(8 * 1024 * 1024, 'x');
    EXPECT_THROW(pair.Stream.WriteBuffer(block.data(), block.size()), TStreamWriteFailure);
    pair.Socket->Close();

    const TestClient::TReceived received = TestClient::Receive(pair.Peer, 10'000);
    EXPECT_EQ(received.Ending, TestClient::TEnding::Reset)
        << TestClient::EndingName(received.Ending) << " after " << received.Bytes.size() << " bytes";
}

// ---- Interrupted waits ---------------------------------------------------

void IgnoreSignal(int) {}

// The system's own socket calls, counting the waits a signal cut short, so
// that a test can tell an interruption really happened.
std::atomic<int> InterruptedWaits{0};

int CountingPoll(SocketApi::THandle handle, TSocketCalls::TEvent event, int timeoutMs, TSocketCalls::TFailure& why)
{
    const int ready = TSocketCalls::System.Poll(handle, event, timeoutMs, why);
    if (ready < 0 && why == TSocketCalls::TFailure::Interrupted)
        ++InterruptedWaits;
    return ready;
}

std::ptrdiff_t CountingReceive(SocketApi::THandle handle, void* buffer, std::size_t size, TSocketCalls::TFailure& why)
{
    const std::ptrdiff_t received = TSocketCalls::System.Receive(handle, buffer, size, why);
    if (received < 0 && why == TSocketCalls::TFailure::Interrupted)
        ++InterruptedWaits;
    return received;
}

// Puts the counting calls in place for the life of the test.
class TCountingCalls {
public:
    TCountingCalls()
    {
        Calls.Poll = &CountingPoll;
        Calls.Receive = &CountingReceive;
        TSocketCalls::InUse = &Calls;
    }
    ~TCountingCalls() { TSocketCalls::InUse = &TSocketCalls::System; }
    TCountingCalls(const TCountingCalls&) = delete;
    TCountingCalls& operator=(const TCountingCalls&) = delete;

private:
    TSocketCalls Calls = TSocketCalls::System;
};

TEST(TSocketStreamSignals, ByteReadWaitsThroughInterruptions)
{
    // No SA_RESTART: each signal cuts the read's wait short with EINTR, which
    // must be retried, not taken for end of input. A signal goes only once
    // the reader is known to sleep in its wait, and the next only once the
    // last one was seen to interrupt it.
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    TCountingCalls counting;
    InterruptedWaits = 0;
    TStreamPair pair(TTransport::UnixPair);
    ASSERT_TRUE(pair.IsConnected());
    std::atomic<int> result{-1};
    std::atomic<pid_t> readerThread{0};
    std::jthread reader([&] {
        readerThread = ::gettid();
        try {
            result = pair.Stream.ReadByte();
        } catch (const TStreamFailure&) {
            result = -2;
        }
    });
    constexpr int Signals = 3;
    const auto waitMs = std::chrono::milliseconds(TestClient::PeerWaitMs);
    for (int signal = 0; signal < Signals && result == -1; ++signal) {
        EXPECT_TRUE(ProcessWatch::WaitUntil(
            [&] { return result != -1 || ProcessWatch::WaitsForInput(::getpid(), readerThread); }, waitMs))
            << "the reader never slept in its wait";
        if (result != -1)
            break;
        const int before = InterruptedWaits;
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        const bool interrupted = ProcessWatch::WaitUntil([&] { return InterruptedWaits > before; }, waitMs);
        EXPECT_TRUE(interrupted) << "signal " << signal << " did not interrupt the wait";
        // The next signals would each wait out the same bound and tell
        // nothing more: a layer that hides one interruption hides them all.
        if (!interrupted)
            break;
    }
    EXPECT_EQ(result.load(), -1) << "the read ended before any byte came (-2: it raised)";
    EXPECT_TRUE(TestClient::SendAll(pair.Peer, "x"));
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(InterruptedWaits.load(), Signals);
    EXPECT_EQ(result.load(), 'x') << "-2: the read raised";
}

} // namespace
