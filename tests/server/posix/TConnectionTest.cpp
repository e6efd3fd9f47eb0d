// The accepted socket's life: the connected check, closing exactly once through
// whichever owner gets there first, and the drain that keeps a reply from being
// lost to a reset when the client sent more than we read.

#include "server/SocketApi.h"
#include "server/TConnection.h"
#include "support/TStreamPair.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool IsHandleClosed(int handle)
{
    return ::fcntl(handle, F_GETFD) == -1 && errno == EBADF;
}

// A pipe put on a descriptor number that was just closed, as the next open in
// the process could do. A second close through a stale owner would close the
// pipe instead; IsIntact tells.
class TPipeOnNumber {
public:
    explicit TPipeOnNumber(int number) : Number(number)
    {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0)
            return;
        // The lowest free number often is the closed one, which pipe() then takes itself.
        if (ends[0] == number || ::dup2(ends[0], number) == number)
            WriteEnd = ends[1];
        else
            ::close(ends[1]);
        if (ends[0] != number)
            ::close(ends[0]);
    }
    ~TPipeOnNumber()
    {
        if (WriteEnd < 0)
            return;
        ::close(Number);
        ::close(WriteEnd);
    }
    TPipeOnNumber(const TPipeOnNumber&) = delete;
    TPipeOnNumber& operator=(const TPipeOnNumber&) = delete;

    bool IsMade() const { return WriteEnd >= 0; }
    bool IsIntact() const
    {
        struct stat status {};
        return ::fstat(Number, &status) == 0 && S_ISFIFO(status.st_mode);
    }

private:
    int Number;
    int WriteEnd = -1;
};

// ---- Connected check -----------------------------------------------------

class TSocketConnectedCheck : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TSocketConnectedCheck);

TEST_P(TSocketConnectedCheck, AnswersAtOnceWhetherTheClientMayStillSend)
{
    const struct {
        const char* Name;
        void (*Act)(TStreamPair&);
        // Whether the client's act must reach our side before the check.
        bool WaitForIt;
        std::int32_t Expected;
    } cases[] = {
        {"silent client", [](TStreamPair&) {}, false, 1},
        {"bytes waiting", [](TStreamPair& pair) { TestClient::SendAll(pair.Peer, "G"); }, true, 1},
        {"sent, then closed", [](TStreamPair& pair) { TestClient::SendAll(pair.Peer, "GET\r\n"); pair.ClosePeer(); }, true, 1},
        {"closed", [](TStreamPair& pair) { pair.ClosePeer(); }, true, 0},
        {"vanished", [](TStreamPair& pair) { pair.DropPeer(); }, true, 0},
    };
    for (const auto& test : cases) {
        // The server's own time-out: a check that waited on it would take a minute.
        TStreamPair pair(GetParam(), IdleTimeoutMs);
        ASSERT_TRUE(pair.IsConnected());
        test.Act(pair);
        if (test.WaitForIt) {
            ASSERT_TRUE(SocketApi::PollReadable(pair.Handle, TestClient::PeerWaitMs)) << test.Name;
        }
        const std::int32_t waitingBefore = SocketApi::BytesWaiting(pair.Handle);

        const auto start = Clock::now();
        EXPECT_EQ(pair.Socket->ConnectedCheck(), test.Expected) << test.Name;
        EXPECT_LT(Clock::now() - start, 5s) << test.Name << ": the check waited";

        EXPECT_EQ(pair.Socket->IsOpen(), test.Expected == 1) << test.Name;
        EXPECT_EQ(IsHandleClosed(pair.Handle), test.Expected == 0) << test.Name;
        if (test.Expected == 1) {
            EXPECT_EQ(SocketApi::BytesWaiting(pair.Handle), waitingBefore) << test.Name << ": the check took bytes";
        }
        EXPECT_EQ(pair.Socket->ConnectedCheck(), test.Expected) << test.Name << ", asked again";
    }
}

TEST_P(TSocketConnectedCheck, ClientGoneLeavesNothingForTheConnectionCloseToDo)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    const auto connection = TConnection::Create(pair.Socket);
    pair.ClosePeer();
    ASSERT_TRUE(SocketApi::PollReadable(pair.Handle, TestClient::PeerWaitMs));
    ASSERT_EQ(connection->Socket->ConnectedCheck(), 0);
    ASSERT_TRUE(IsHandleClosed(pair.Handle));

    TPipeOnNumber pipe(pair.Handle);
    ASSERT_TRUE(pipe.IsMade());
    EXPECT_NO_THROW(EXPECT_EQ(connection->Close(), 0));
    EXPECT_TRUE(pipe.IsIntact()) << "the closed handle's number was closed again";
}

// ---- Closing once --------------------------------------------------------

class TConnectionClose : public ::testing::TestWithParam<TTransport> {};
OVER_BOTH_TRANSPORTS(TConnectionClose);

TEST_P(TConnectionClose, ClosesTheHandleExactlyOnceWhateverClosesItAgain)
{
    int number = -1;
    std::unique_ptr<TPipeOnNumber> pipe;
    {
        TStreamPair pair(GetParam());
        ASSERT_TRUE(pair.IsConnected());
        number = pair.Handle;
        const auto connection = TConnection::Create(pair.Socket);
        EXPECT_EQ(connection->Close(), 0);
        EXPECT_FALSE(connection->Stream->IsOpen());
        EXPECT_FALSE(connection->Socket->IsOpen());
        EXPECT_TRUE(IsHandleClosed(number));

        pipe = std::make_unique<TPipeOnNumber>(number);
        ASSERT_TRUE(pipe->IsMade());
        EXPECT_EQ(connection->Close(), 0);
        connection->Stream->Close();
        connection->Socket->Close();
        EXPECT_EQ(connection->Socket->ConnectedCheck(), 0);
        pair.Stream.Close();
        // Leaving the scope drops the connection, the pair's stream and the
        // last owner of the socket, whose destructor must not close it again.
    }
    EXPECT_TRUE(pipe->IsIntact()) << "descriptor " << number << " was closed a second time";
}

TEST_P(TConnectionClose, StreamClosesItsSocketOnlyWhenMadeWithAutoClose)
{
    TStreamPair pair(GetParam());
    ASSERT_TRUE(pair.IsConnected());
    TSocketStream borrowing(pair.Socket, false);
    borrowing.Close();
    EXPECT_FALSE(borrowing.IsOpen());
    EXPECT_TRUE(pair.Socket->IsOpen());
    EXPECT_FALSE(IsHandleClosed(pair.Handle));

    // The connection's stream is made with auto-close on.
    const auto connection = TConnection::Create(pair.Socket);
    connection->Stream->Close();
    EXPECT_FALSE(connection->Socket->IsOpen());
    EXPECT_TRUE(IsHandleClosed(pair.Handle));
    EXPECT_EQ(connection->Close(), 0);
}

TEST(TSocketOwner, DroppingAnOpenSocketClosesItsHandle)
{
    const auto [ours, theirs] = TestClient::SocketPair();
    ASSERT_GE(ours, 0);
    std::make_shared<TSocket>(ours).reset();
    EXPECT_TRUE(IsHandleClosed(ours));
    ::close(theirs);
}

// ---- Closing after a reply -----------------------------------------------

TEST(TSocketCloseDrain, ReplyArrivesWholeThoughTheClientSentMoreThanWeRead)
{
    // We read only the request line; the rest of what the client sent is
    // still unread when we close. Closing then without the drain would answer
    // with a reset, and the client would lose the end of the reply or see
    // ECONNRESET instead of an orderly end.
    const std::string request = "GET / HTTP/1.0\r\nHost: pellmoor\r\n\r\n" + std::string(20'000, 'e');
    std::string body(256 * 1024, '\0');
    for (std::size_t index = 0; index < body.size(); ++index)
        body[index] = static_cast<char>('a' + index % 26);
    const std::string reply = "HTTP/1.0 200 OK\r\n" + body;

    for (int round = 0; round < 50; ++round) {
        TStreamPair pair(TTransport::Loopback);
        ASSERT_TRUE(pair.IsConnected());
        const auto connection = TConnection::Create(pair.Socket);
        const int client = pair.Peer;
        std::string received;
        bool endedInOrder = false;
        std::jthread clientThread([&received, &endedInOrder, &request, client] {
            TestClient::SendAll(client, request);
            endedInOrder = TestClient::ReadUntilClosed(client, received, TestClient::PeerWaitMs);
            // A client that has its answer goes away; that ends our drain.
            ::shutdown(client, SHUT_WR);
        });

        EXPECT_EQ(connection->Stream->ReadLine(), u"GET / HTTP/1.0");
        EXPECT_EQ(connection->Stream->WriteLine(u"HTTP/1.0 200 OK"), 1);
        EXPECT_NO_THROW(connection->Stream->WriteBuffer(body.data(), body.size()));
        connection->Close();
        clientThread.join();

        EXPECT_TRUE(endedInOrder) << "round " << round << ": no orderly end after " << received.size() << " bytes";
        EXPECT_EQ(received.size(), reply.size()) << "round " << round;
        EXPECT_TRUE(received == reply) << "round " << round;
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(TSocketCloseDrain, EndsWithinItsBoundWhenTheClientNeverStopsSending)
{
    TStreamPair pair(TTransport::Loopback);
    ASSERT_TRUE(pair.IsConnected());
    const int client = pair.Peer;
    std::atomic<bool> stop{false};
    std::jthread clientThread([&stop, client] {
        const std::string chunk(1024, 'x');
        while (!stop && TestClient::SendAll(client, chunk, 1'000))
            std::this_thread::sleep_for(5ms);
    });

    EXPECT_EQ(pair.Stream.WriteLine(u"HTTP/1.0 200 OK"), 1);
    const auto start = Clock::now();
    pair.Socket->Close();
    const auto elapsed = Clock::now() - start;
    stop = true;
    clientThread.join();

    EXPECT_FALSE(pair.Socket->IsOpen());
    EXPECT_TRUE(IsHandleClosed(pair.Handle));
    // The drain gives up after CloseDrainMs; this bound only has to tell that
    // apart from a drain that never ends.
    EXPECT_LT(elapsed, std::chrono::milliseconds(CloseDrainMs * 5));
}

} // namespace
