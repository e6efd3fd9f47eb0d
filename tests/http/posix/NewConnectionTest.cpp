// The connection thread body, run on the test thread: the handler runs only
// for a request that was read, and the connection is closed either way.

#include "app/TMemoryBudget.h"
#include "http/NewConnection.h"
#include "http/TSession.h"
#include "server/TWebServer.h"
#include "support/FormFieldList.h"
#include "support/TStreamPair.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <list>
#include <new>
#include <string>

namespace {

// Written by the handler and read by the test, both on the test thread.
int HandlerCalls = 0;
std::list<TText> PostDataSeen;

// Answers one line, so that the client can tell a handled request from a dropped one.
std::int32_t AnswerOneLine(TSession& session)
{
    ++HandlerCalls;
    PostDataSeen = FormFieldList(session.PostData);
    session.SendLine(u"HTTP/1.0 200 OK");
    return 0;
}

struct TThreadCase {
    const char* Name;
    std::string Request; // sent whole, then the client ends its sending
    bool Handled;
    std::list<TText> PostData;
};

// Nothing is left unread in any of these, so the close reaches the client as
// an orderly end of stream and not as a reset.
const TThreadCase ThreadCases[] = {
    {"a good GET", "GET /index.html HTTP/1.0\r\nHost: pellmoor\r\n\r\n", true, {}},
    {"a good POST", "POST /form HTTP/1.0\r\nContent-Length: 14\r\n\r\nname=Ann&age=3", true, {u"name=Ann", u"age=3"}},
    {"a POST of length 0", "POST /form HTTP/1.0\r\nContent-Length: 0\r\n\r\n", true, {}},
    {"a POST of negative length", "POST /form HTTP/1.0\r\nContent-Length: -3\r\n\r\n", true, {}},
    {"a POST without a length", "POST /form HTTP/1.0\r\n\r\n", true, {}},
    {"a request line without a version", "GET /index.html\r\n\r\n", true, {}},
    {"an empty first line", "\r\n", false, {}},
    {"client gone before anything", "", false, {}},
    {"a POST body shorter than announced", "POST /form HTTP/1.0\r\nContent-Length: 10\r\n\r\nname", false, {}},
    {"a POST length over the bound", "POST /form HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n", false, {}},
};

TEST(NewConnection, RunsTheHandlerOnlyForARequestThatWasReadAndClosesEitherWay)
{
    for (const TThreadCase& test : ThreadCases) {
        SCOPED_TRACE(test.Name);
        HandlerCalls = 0;
        PostDataSeen.clear();
        TStreamPair pair;
        pair.Feed(test.Request);
        pair.WaitFed();

        TWebServer server;
        server.Func = &AnswerOneLine;
        NewConnection(TWebServerThreadEntry::Create(pair.Socket, &server));

        EXPECT_EQ(HandlerCalls, test.Handled ? 1 : 0);
        EXPECT_EQ(PostDataSeen, test.PostData);
        EXPECT_FALSE(pair.Socket->IsOpen());
        std::string received;
        EXPECT_TRUE(TestClient::ReadUntilClosed(pair.Peer, received, TestClient::PeerWaitMs))
            << "the client sees the end of the stream";
        EXPECT_EQ(received, test.Handled ? "HTTP/1.0 200 OK\r\n" : "");
    }
}

TEST(NewConnection, AClientThatClosedCompletelyIsNotHandled)
{
    HandlerCalls = 0;
    TStreamPair pair;
    pair.ClosePeer();

    TWebServer server;
    server.Func = &AnswerOneLine;
    NewConnection(TWebServerThreadEntry::Create(pair.Socket, &server));

    EXPECT_EQ(HandlerCalls, 0);
    EXPECT_FALSE(pair.Socket->IsOpen());
}

} // namespace

namespace {

std::int32_t RunOutOfMemory(TSession& session)
{
    session.SendLine(u"partial answer");
    throw std::bad_alloc();
}

TEST(NewConnection, AFailureWhileServingEndsThatConnectionOnly)
{
    // Reaching the end of this test at all shows the process lives on.
    TStreamPair pair;
    pair.Feed("GET / HTTP/1.0\r\n\r\n");
    pair.WaitFed();

    TWebServer server;
    server.Func = &RunOutOfMemory;
    NewConnection(TWebServerThreadEntry::Create(pair.Socket, &server));

    EXPECT_FALSE(pair.Socket->IsOpen());
    std::string received;
    EXPECT_TRUE(TestClient::ReadUntilClosed(pair.Peer, received, TestClient::PeerWaitMs));
    EXPECT_EQ(received, "partial answer\r\n");
}

} // namespace

namespace {

// Serves the request through the thread body with a handler that answers
// one line; what the client then received, once the connection ended.
TestClient::TReceived ServeThroughTheThreadBody(const std::string& request)
{
    HandlerCalls = 0;
    TStreamPair pair;
    pair.Feed(request);
    TWebServer server;
    server.Func = &AnswerOneLine;
    NewConnection(TWebServerThreadEntry::Create(pair.Socket, &server));
    return TestClient::Receive(pair.Peer);
}

// What a request may make the server hold comes out of one budget for the
// process: past it, that request ends unanswered and the next is read as ever.
TEST(NewConnection, ARequestThatWouldPassTheMemoryBudgetIsDroppedUnansweredAndItsShareGivenBack)
{
    const struct {
        const char* Name;
        std::string Request;
        bool Handled;
    } cases[] = {
        {"a form body of 100 KiB", "POST / HTTP/1.0\r\nContent-Length: 102400\r\n\r\n" + std::string(102400, 'b'),
         false},
        {"a header line of 40 KiB", "GET / HTTP/1.0\r\nX-Long: " + std::string(40 * 1024, 'h') + "\r\n\r\n", false},
        {"a small GET", "GET / HTTP/1.0\r\nHost: pellmoor\r\n\r\n", true},
        {"a small form", "POST / HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), true},
    };
    const std::size_t inUse = TMemoryBudget::InUse();
    const std::size_t saved = TMemoryBudget::Limit();
    TMemoryBudget::SetLimit(inUse + 64 * 1024);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        const TestClient::TReceived received = ServeThroughTheThreadBody(test.Request);
        EXPECT_EQ(HandlerCalls, test.Handled ? 1 : 0);
        EXPECT_EQ(received.Bytes, test.Handled ? "HTTP/1.0 200 OK\r\n" : "");
        EXPECT_NE(received.Ending, TestClient::TEnding::Silent) << "the connection was closed";
        EXPECT_EQ(TMemoryBudget::InUse(), inUse);
    }
    TMemoryBudget::SetLimit(saved);
}

// Attackers' long header lines and bodies can fill the budget up to the room
// kept for small requests, and no further: a request of 16 KiB in all is
// read in that room, while a large one still is not.
TEST(NewConnection, ASmallRequestIsReadWhileLargeHeadsAndBodiesHoldTheRestOfTheBudget)
{
    const struct {
        const char* Name;
        std::string Request;
        bool Handled;
    } cases[] = {
        {"a form of 16 KiB in all",
         "POST / HTTP/1.0\r\nX-Pad: " + std::string(900, 'p') + "\r\nContent-Length: 15000\r\n\r\n"
             + std::string(15000, 'b'),
         true},
        {"a head of 16 KiB", "GET / HTTP/1.0\r\nX-Pad: " + std::string(16000, 'p') + "\r\n\r\n", true},
        {"a header line of 60 KiB", "GET / HTTP/1.0\r\nX-Long: " + std::string(60 * 1024, 'h') + "\r\n\r\n", false},
        {"a form body of 100 KiB", "POST / HTTP/1.0\r\nContent-Length: 102400\r\n\r\n" + std::string(102400, 'b'),
         false},
    };
    const std::size_t saved = TMemoryBudget::Limit();
    TMemoryBudget::SetLimit(TMemoryBudget::InUse() + 4 * 1024 * 1024);
    // What large heads and bodies can hold: everything but the kept room.
    const std::size_t held = TMemoryBudget::Limit() - TMemoryBudget::InUse() - TMemoryBudget::RoomKeptForSmallRequests();
    ASSERT_TRUE(TMemoryBudget::TryTake(held));
    const std::size_t inUse = TMemoryBudget::InUse();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        const std::string received = ServeThroughTheThreadBody(test.Request).Bytes;
        EXPECT_EQ(HandlerCalls, test.Handled ? 1 : 0);
        EXPECT_EQ(received, test.Handled ? "HTTP/1.0 200 OK\r\n" : "");
        EXPECT_EQ(TMemoryBudget::InUse(), inUse);
    }
    TMemoryBudget::Give(held);
    TMemoryBudget::SetLimit(saved);
}

} // namespace
