// What the socket layer makes of each odd answer the system can give: short
// sends, zero-byte receives, interrupted and failed calls, polls that time out
// or fail. A fake below SocketApi gives them exactly where a row says, which a
// real socket will not do reliably; the real-socket tests beside this file
// show the same behaviour end to end. The same rows run on both platforms:
// where Windows differs (a poll before every call, a failed poll that fails
// the call, an orderly close where POSIX resets), a row says so.

#include "app/TStreamFailure.h"
#include "server/TSocket.h"
#include "server/TSocketStream.h"
#include "support/TFakeSocketCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TFake = TFakeSocketCalls;
using TSteps = std::vector<TFake::TStep>;

// The polls of a row that scripts only the waits after a full buffer or an
// empty queue: where every call waits for a poll first, the polls before the
// first such wait find the socket ready. There that is one poll per send, and
// one per receive of bytes not yet counted (a run of counted bytes needs one).
TSteps After(int polls, TSteps waits)
{
    TSteps ready(TFake::PollsFirst() ? polls : 0, TFake::Ready());
    ready.insert(ready.end(), waits.begin(), waits.end());
    return ready;
}

// Where a row holds: on both platforms, or only where calls are tried before
// any poll (POSIX), or only where every call waits for a poll first (Windows).
enum class TWhere { Both, TryFirst, PollFirst };

bool HoldsHere(TWhere where)
{
    return where == TWhere::Both || (where == TWhere::PollFirst) == TFake::PollsFirst();
}

// A socket and its stream on the fake, with the scripts of one row.
struct TFakeConnection {
    TFake Calls;
    std::shared_ptr<TSocket> Socket;
    TSocketStream Stream;

    TFakeConnection(const TSteps& receives, const TSteps& sends, const TSteps& polls)
        : Socket(std::make_shared<TSocket>(TFake::Handle)), Stream(Socket, true)
    {
        Calls.Receives.assign(receives.begin(), receives.end());
        Calls.Sends.assign(sends.begin(), sends.end());
        Calls.Polls.assign(polls.begin(), polls.end());
    }
};

// ---- Writing -------------------------------------------------------------

constexpr char Text[] = "0123456789";

constexpr std::size_t NoLimit = static_cast<std::size_t>(-1);
constexpr char WholeLine[] = "0123456789\r\n";

// Each row names what it sets: the fake's scripts (none: every call works)
// and what a line write and a block write of Text then do.
struct TWriteCase {
    const char* Name;
    TWhere Where = TWhere::Both;
    TSteps Sends = {};
    TSteps Polls = {};
    std::size_t SendLimit = NoLimit;
    // A line write of Text: its result and what reached the peer.
    std::int32_t LineResult;
    std::string LineSent;
    // A block write of Text: whether it raised and what reached the peer.
    bool BlockRaises;
    std::string BlockSent;
};

const TWriteCase WriteCases[] = {
    {.Name = "a peer that takes everything",
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    // Each send is continued below the stream, so both writes get everything out.
    {.Name = "a send that takes at most 3 bytes", .SendLimit = 3,
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    // The difference between the two writes: after a send that ends short,
    // a block write asks again for the rest; a line write gives up, CR LF and all.
    {.Name = "3 bytes, then a failed send, then all", .Sends = {TFake::AtMost(3), TFake::Fails(ENOBUFS)},
     .LineResult = 0, .LineSent = "012", .BlockRaises = false, .BlockSent = Text},
    {.Name = "a send that takes nothing", .Sends = {TFake::Nothing()},
     .LineResult = 0, .LineSent = "", .BlockRaises = true, .BlockSent = ""},
    {.Name = "a reset at the first send", .Sends = {TFake::Fails(ECONNRESET)},
     .LineResult = 0, .LineSent = "", .BlockRaises = true, .BlockSent = ""},
    {.Name = "interrupted sends are tried again",
     .Sends = {TFake::Fails(EINTR), TFake::Fails(EINTR), TFake::AtMost(3)},
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    {.Name = "a full buffer that drains", .Sends = {TFake::Fails(EAGAIN)}, .Polls = After(1, {TFake::Ready()}),
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    {.Name = "a full buffer that stays full for the idle time", .Sends = {TFake::AtMost(3), TFake::Fails(EAGAIN)},
     .Polls = After(2, {TFake::TimesOut()}), .LineResult = 0, .LineSent = "012", .BlockRaises = true,
     .BlockSent = "012"},
    {.Name = "an interrupted wait is waited again", .Sends = {TFake::Fails(EAGAIN)},
     .Polls = After(1, {TFake::Fails(EINTR), TFake::Ready()}),
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    // A poll that fails tells nothing; the send after it reports for itself.
    {.Name = "a failed wait goes on to the send", .Where = TWhere::TryFirst, .Sends = {TFake::Fails(EAGAIN)},
     .Polls = {TFake::Fails(ENOMEM)},
     .LineResult = 1, .LineSent = WholeLine, .BlockRaises = false, .BlockSent = Text},
    // Where the send after it could wait without bound, it is not made.
    {.Name = "a failed poll fails the send", .Where = TWhere::PollFirst, .Sends = {TFake::AtMost(3)},
     .Polls = {TFake::Ready(), TFake::Fails(ENOMEM), TFake::Fails(ENOMEM)},
     .LineResult = 0, .LineSent = "012", .BlockRaises = true, .BlockSent = "012"},
    // Nothing is sent before the poll has found room.
    {.Name = "no room for the idle time before the first send", .Where = TWhere::PollFirst,
     .Polls = {TFake::TimesOut()}, .LineResult = 0, .LineSent = "", .BlockRaises = true, .BlockSent = ""},
};

TEST(SocketEdgeCases, LineWritesStopAtAShortSendWhereBlockWritesGoOn)
{
    for (const TWriteCase& test : WriteCases) {
        if (!HoldsHere(test.Where))
            continue;
        SCOPED_TRACE(test.Name);
        {
            TFakeConnection line(TSteps{}, test.Sends, test.Polls);
            line.Calls.SendLimit = test.SendLimit;
            EXPECT_EQ(line.Stream.WriteLine(TextFromBytes(Text)), test.LineResult);
            EXPECT_EQ(line.Calls.Sent, test.LineSent);
        }
        {
            TFakeConnection block(TSteps{}, test.Sends, test.Polls);
            block.Calls.SendLimit = test.SendLimit;
            bool raised = false;
            try {
                EXPECT_EQ(block.Stream.WriteBuffer(Text, sizeof Text - 1), sizeof Text - 1);
            } catch (const TStreamWriteFailure&) {
                raised = true;
            }
            EXPECT_EQ(raised, test.BlockRaises);
            EXPECT_EQ(block.Calls.Sent, test.BlockSent);
        }
    }
}

TEST(SocketEdgeCases, AfterASendTimeOutLaterSendsTakeNothingWithoutACall)
{
    TFakeConnection connection({}, {TFake::Fails(EAGAIN)}, After(1, {TFake::TimesOut()}));
    EXPECT_EQ(connection.Stream.WriteLine(u"a"), 0);
    const int calls = connection.Calls.SendCalls;
    EXPECT_EQ(connection.Stream.WriteLine(u"b"), 0);
    EXPECT_THROW(connection.Stream.WriteBuffer("c", 1), TStreamWriteFailure);
    EXPECT_EQ(connection.Calls.SendCalls, calls);
    EXPECT_EQ(connection.Calls.Sent, "");
}

// ---- Reading -------------------------------------------------------------

struct TReadCase {
    const char* Name;
    TWhere Where = TWhere::Both;
    TSteps Receives = {};
    TSteps Polls = {};
    std::optional<TText> Line; // the first line read; nothing when that read raises
    int Byte;                  // the byte read after it; -1 when that read raises
};

const TReadCase ReadCases[] = {
    {.Name = "bytes as they come", .Receives = {TFake::Bytes("GET\nX")}, .Line = u"GET", .Byte = 'X'},
    {.Name = "a line in pieces", .Receives = {TFake::Bytes("G"), TFake::Bytes("ET"), TFake::Bytes("\nX")},
     .Line = u"GET", .Byte = 'X'},
    // A zero-byte receive is end of input: it ends the line, and a byte read raises.
    {.Name = "a zero-byte receive mid-line", .Receives = {TFake::Bytes("GE"), TFake::Nothing()},
     .Line = u"GE", .Byte = -1},
    {.Name = "a zero-byte receive at once", .Receives = {TFake::Nothing()}, .Line = u"", .Byte = -1},
    {.Name = "a failed receive counts as the end", .Receives = {TFake::Bytes("GE"), TFake::Fails(ECONNRESET)},
     .Line = u"GE", .Byte = -1},
    {.Name = "an interrupted receive is tried again, not taken for the end",
     .Receives = {TFake::Bytes("GE"), TFake::Fails(EINTR), TFake::Bytes("T\nX")}, .Line = u"GET", .Byte = 'X'},
    {.Name = "no byte yet: the read waits, then reads", .Receives = {TFake::Fails(EAGAIN), TFake::Bytes("GET\nX")},
     .Polls = After(1, {TFake::Ready()}), .Line = u"GET", .Byte = 'X'},
    {.Name = "an interrupted wait is waited again", .Receives = {TFake::Fails(EAGAIN), TFake::Bytes("GET\nX")},
     .Polls = After(1, {TFake::Fails(EINTR), TFake::Ready()}), .Line = u"GET", .Byte = 'X'},
    {.Name = "a failed wait goes on to the receive", .Where = TWhere::TryFirst,
     .Receives = {TFake::Fails(EAGAIN), TFake::Bytes("GET\nX")}, .Polls = {TFake::Fails(ENOMEM)}, .Line = u"GET",
     .Byte = 'X'},
    // Where the receive after it could wait without bound, a failed poll
    // ends that one receive as a failed one, and takes no byte.
    {.Name = "a failed poll fails the receive", .Where = TWhere::PollFirst, .Receives = {TFake::Bytes("GET\nX")},
     .Polls = {TFake::Fails(ENOMEM)}, .Line = u"", .Byte = 'G'},
    // Unlike the end of input, a time-out fails the line: what came before the
    // silence is not a line. The input then stays ended: "late" is never asked for.
    {.Name = "silence for the idle time",
     .Receives = {TFake::Bytes("GE"), TFake::Fails(EAGAIN), TFake::Bytes("T\nlate")},
     .Polls = After(2, {TFake::TimesOut()}), .Line = std::nullopt, .Byte = -1},
    // Nothing is received before the poll has found a byte.
    {.Name = "silence for the idle time before the first byte", .Where = TWhere::PollFirst,
     .Receives = {TFake::Bytes("GET\n")}, .Polls = {TFake::TimesOut()}, .Line = std::nullopt, .Byte = -1},
};

TEST(SocketEdgeCases, ReadsEndOnlyAtEndOfInputFailureOrTimeOut)
{
    for (const TReadCase& test : ReadCases) {
        if (!HoldsHere(test.Where))
            continue;
        SCOPED_TRACE(test.Name);
        TFakeConnection connection(test.Receives, {}, test.Polls);
        if (test.Line) {
            EXPECT_EQ(connection.Stream.ReadLine(), *test.Line);
        } else {
            EXPECT_THROW(connection.Stream.ReadLine(), TStreamReadFailure);
        }
        if (test.Byte < 0) {
            EXPECT_THROW(connection.Stream.ReadByte(), TStreamReadFailure);
        } else {
            EXPECT_EQ(connection.Stream.ReadByte(), test.Byte);
        }
    }
}

TEST(SocketEdgeCases, AfterAReceiveTimeOutLaterReadsFailWithoutACall)
{
    TFakeConnection connection({TFake::Fails(EAGAIN), TFake::Bytes("late\n")}, {}, After(1, {TFake::TimesOut()}));
    EXPECT_THROW(connection.Stream.ReadLine(), TStreamReadFailure);
    const int calls = connection.Calls.ReceiveCalls;
    EXPECT_THROW(connection.Stream.ReadLine(), TStreamReadFailure);
    EXPECT_THROW(connection.Stream.ReadByte(), TStreamReadFailure);
    EXPECT_EQ(connection.Calls.ReceiveCalls, calls);
}

TEST(SocketEdgeCases, NoByteReceivedAtOrAfterTheDeadlineIsDelivered)
{
    const struct {
        const char* Name;
        TSteps Receives;
        std::chrono::milliseconds FromNow;
        bool Raises;
    } cases[] = {
        // Bytes already waiting are taken too late as well: a client that keeps
        // our queue full never makes a read wait.
        {"passed, the bytes are there", {TFake::Bytes("GET\n")}, -1s, true},
        {"passed, the read would have to wait", {TFake::Bytes("GE"), TFake::Fails(EAGAIN), TFake::Bytes("T\n")},
         -1s, true},
        {"still ahead", {TFake::Bytes("GET\n")}, 60'000ms, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TFakeConnection connection(test.Receives, {}, {});
        connection.Socket->SetReceiveDeadline(SocketApi::TClock::now() + test.FromNow);
        // Where every receive waits for a poll first, a passed deadline stops
        // the read before any call; where it is tried first, after one.
        if (test.Raises) {
            EXPECT_THROW(connection.Stream.ReadLine(), TStreamReadFailure);
            EXPECT_EQ(connection.Calls.ReceiveCalls, TFake::PollsFirst() ? 0 : 1)
                << "a byte was delivered after the deadline";
            EXPECT_EQ(connection.Calls.PollCalls, 0) << "a read waited past the deadline";
        } else {
            EXPECT_EQ(connection.Stream.ReadLine(), u"GET");
            // Where every receive waits for a poll first, one poll and its
            // count cover the bytes that were there.
            EXPECT_EQ(connection.Calls.PollCalls, TFake::PollsFirst() ? 1 : 0);
        }
    }
}

TEST(SocketEdgeCases, TheDeadlineEndsReadsThoughBytesNeverStopComing)
{
    // Every receive finds a byte, so no read ever waits: the deadline must
    // hold all the same, or such a client would be read for as long as it likes.
    TFakeConnection connection({}, {}, {});
    connection.Calls.EndlessReceives = true;
    constexpr auto Deadline = 300ms;
    const auto start = SocketApi::TClock::now();
    connection.Socket->SetReceiveDeadline(start + Deadline);
    std::uint64_t bytes = 0;
    // A hang guard only: the fake hands out bytes far faster than this bound.
    constexpr std::uint64_t Enough = 20'000'000'000;
    const auto readUntilRefused = [&] {
        for (; bytes < Enough; ++bytes)
            connection.Stream.ReadByte();
    };
    EXPECT_THROW(readUntilRefused(), TStreamReadFailure);
    EXPECT_GE(SocketApi::TClock::now() - start, Deadline);
    EXPECT_GT(bytes, 0u);
}

// ---- Which calls wait ------------------------------------------------------

TEST(SocketEdgeCases, APollComesBeforeCallsOnlyWhereACallCannotBeToldNotToWait)
{
    // A client whose bytes and room are always there: POSIX never polls nor
    // counts; Windows, whose calls on a socket in the system's mode would
    // wait, polls before each send, and before the receives once: the count
    // of bytes waiting it asks for after that poll covers the whole line.
    TFakeConnection connection({TFake::Bytes("GET\n")}, {TFake::AtMost(1)}, {});
    EXPECT_EQ(connection.Stream.ReadLine(), u"GET");
    EXPECT_EQ(connection.Stream.WriteLine(u"ok"), 1);
    EXPECT_EQ(connection.Calls.Sent, "ok\r\n");
    // One receive per byte; the text in two sends (the first taking one byte), then the line's end.
    EXPECT_EQ(connection.Calls.ReceiveCalls, 4);
    EXPECT_EQ(connection.Calls.SendCalls, 3);
    EXPECT_EQ(connection.Calls.PollCalls, TFake::PollsFirst() ? 1 + 3 : 0);
    EXPECT_EQ(connection.Calls.CountCalls, TFake::PollsFirst() ? 1 : 0);
}

TEST(SocketEdgeCases, CountedBytesAreReceivedWithoutAPollAndADoubtfulCountCostsOnlyPolls)
{
    // Where every receive waits for a poll first, the poll is followed by one
    // count of the bytes waiting, and that many receives are made without a
    // poll. The line and the receives are the same on both platforms; POSIX
    // neither polls nor counts here, as every receive finds its byte.
    const struct {
        const char* Name;
        TSteps Receives;
        std::vector<int> Counts; // scripted answers of the count; -1 a failed query
        TText Line;
        int ReceiveCalls;
        int Polls; // and as many counts, where every receive waits for a poll
    } cases[] = {
        {"k bytes waiting: one poll, one count, k receives", {TFake::Bytes("GET\n")}, {}, u"GET", 4, 1},
        {"bytes in two runs: a poll and a count per run", {TFake::Bytes("GE"), TFake::Bytes("T\n")}, {}, u"GET",
         4, 2},
        // Without a count every receive waits for its poll, as without the rule.
        {"a failed count: a poll per receive", {TFake::Bytes("GET\n")}, {-1, -1, -1, -1}, u"GET", 4, 4},
        {"a count of 0 though a byte is there: a poll per receive", {TFake::Bytes("GET\n")}, {0, 0, 0, 0}, u"GET", 4,
         4},
        // The count is only a promise that receives will not wait; what they
        // return still rules, and anything but bytes drops what is left of it.
        {"end of input with counted bytes left ends the line", {TFake::Bytes("GE"), TFake::Nothing()}, {10}, u"GE", 3,
         1},
        {"a failed receive with counted bytes left ends the read",
         {TFake::Bytes("GE"), TFake::Fails(ECONNRESET), TFake::Bytes("T\n")}, {10}, u"GE", 3, 1},
        {"an interrupted receive with counted bytes left: polled and counted again",
         {TFake::Bytes("GE"), TFake::Fails(EINTR), TFake::Bytes("T\n")}, {10}, u"GET", 5, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TFakeConnection connection(test.Receives, {}, {});
        connection.Calls.Counts.assign(test.Counts.begin(), test.Counts.end());
        EXPECT_EQ(connection.Stream.ReadLine(), test.Line);
        EXPECT_EQ(connection.Calls.ReceiveCalls, test.ReceiveCalls);
        EXPECT_EQ(connection.Calls.PollCalls, TFake::PollsFirst() ? test.Polls : 0);
        EXPECT_EQ(connection.Calls.CountCalls, TFake::PollsFirst() ? test.Polls : 0);
    }
}

TEST(SocketEdgeCases, TheDeadlineHoldsWhileCountedBytesAreLeft)
{
    // The line leaves two counted bytes in the queue; once the deadline has
    // passed, the receive of the next one needs no poll, and its byte is
    // refused all the same: taken too late.
    TFakeConnection connection({TFake::Bytes("GET\nXY")}, {}, {});
    EXPECT_EQ(connection.Stream.ReadLine(), u"GET");
    connection.Socket->SetReceiveDeadline(SocketApi::TClock::now() - 1s);
    EXPECT_THROW(connection.Stream.ReadByte(), TStreamReadFailure);
    EXPECT_TRUE(connection.Socket->ReceiveTimedOut());
    EXPECT_EQ(connection.Calls.ReceiveCalls, 5);
    EXPECT_EQ(connection.Calls.PollCalls, TFake::PollsFirst() ? 1 : 0) << "a read waited past the deadline";
    // And the input stays ended, without another call.
    EXPECT_THROW(connection.Stream.ReadByte(), TStreamReadFailure);
    EXPECT_EQ(connection.Calls.ReceiveCalls, 5);
}

// ---- The connected check -------------------------------------------------

TEST(SocketEdgeCases, ConnectedCheckClosesOnlyWhenThePollShowsTheClientGone)
{
    const struct {
        const char* Name;
        TSteps Receives;
        TSteps Polls;
        std::int32_t Connected;
    } cases[] = {
        {"nothing to read yet", {}, {TFake::TimesOut()}, 1},
        {"bytes waiting", {TFake::Bytes("G")}, {TFake::Ready()}, 1},
        {"readable with nothing waiting: the client closed", {}, {TFake::Ready()}, 0},
        {"an interrupted poll is polled again", {}, {TFake::Fails(EINTR), TFake::Ready()}, 0},
        // Unlike a wait before a receive, a failed poll here counts as not
        // readable: a poll that told nothing must not close the connection.
        {"a failed poll keeps the connection", {}, {TFake::Fails(ENOMEM)}, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TFakeConnection connection(test.Receives, {}, test.Polls);
        EXPECT_EQ(connection.Socket->ConnectedCheck(), test.Connected);
        EXPECT_EQ(connection.Socket->IsOpen(), test.Connected == 1);
        EXPECT_EQ(connection.Calls.CloseCalls, test.Connected == 1 ? 0 : 1);
        EXPECT_EQ(connection.Calls.ReceiveCalls, 0) << "the check took bytes";
    }
}

// ---- Closing -------------------------------------------------------------

TEST(SocketEdgeCases, TheCloseDrainEndsOnTimeThoughBytesNeverStopComing)
{
    // Every receive finds bytes, so no receive ever waits: the drain must
    // still look at its clock, or this client would hold the thread for ever.
    TFakeConnection connection({}, {TFake::AtMost(100)}, {});
    connection.Calls.EndlessReceives = true;
    connection.Stream.WriteLine(u"reply");
    const auto start = std::chrono::steady_clock::now();
    connection.Socket->Close();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(CloseDrainMs));
    // A hang guard only: the drain gives up right at its bound.
    EXPECT_LT(elapsed, std::chrono::milliseconds(CloseDrainMs * 10));
    EXPECT_GT(connection.Calls.ReceiveCalls, 1);
}

TEST(SocketEdgeCases, CloseDrainsUnreadInputAfterASendAndAbortsAfterASendTimeOut)
{
    const struct {
        const char* Name;
        TSteps Sends = {}; // for the reply line; none is written when empty
        TSteps Polls = {};
        TSteps Receives = {};
        int Shutdowns;
        int Aborts;
        int ReceiveCalls;
    } cases[] = {
        {.Name = "nothing sent: closed at once, unread input left", .Receives = {TFake::Bytes("more")},
         .Shutdowns = 0, .Aborts = 0, .ReceiveCalls = 0},
        {.Name = "sent: half-closed, then read to the end of input", .Sends = {TFake::AtMost(100)},
         .Receives = {TFake::Bytes("more"), TFake::Bytes("and more")}, .Shutdowns = 1, .Aborts = 0, .ReceiveCalls = 3},
        {.Name = "sent: a failed receive ends the drain", .Sends = {TFake::AtMost(100)},
         .Receives = {TFake::Fails(ECONNRESET), TFake::Bytes("never")}, .Shutdowns = 1, .Aborts = 0,
         .ReceiveCalls = 1},
        // A client that takes nothing would otherwise leave the kernel holding
        // our unsent bytes: the connection is dropped, nothing drained. Windows
        // cannot reset without a socket option: there the close is an orderly
        // one, still without a drain.
        {.Name = "a send timed out: aborted, or closed at once", .Sends = {TFake::AtMost(2), TFake::Fails(EAGAIN)},
         .Polls = After(2, {TFake::TimesOut()}), .Receives = {TFake::Bytes("more")}, .Shutdowns = 0,
         .Aborts = TFake::CanReset() ? 1 : 0, .ReceiveCalls = 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        TFakeConnection connection(test.Receives, test.Sends, test.Polls);
        if (!test.Sends.empty())
            connection.Stream.WriteLine(u"reply");
        connection.Socket->Close();
        connection.Socket->Close();
        EXPECT_EQ(connection.Calls.ShutdownCalls, test.Shutdowns);
        EXPECT_EQ(connection.Calls.AbortCalls, test.Aborts);
        EXPECT_EQ(connection.Calls.ReceiveCalls, test.ReceiveCalls);
        EXPECT_EQ(connection.Calls.CloseCalls, 1);
    }
}

} // namespace
