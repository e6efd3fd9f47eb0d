#include "app/TApp.h"
#include "app/TStreamFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

// Log through the real standard output, put in place with dup2.
namespace {

// Puts another descriptor in the place of standard output for as long as it
// lives. gtest's own output waits in its buffer meanwhile.
class TStandardOutputSwap {
public:
    explicit TStandardOutputSwap(int replacement) : Saved(::dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        ::dup2(replacement, STDOUT_FILENO);
    }
    ~TStandardOutputSwap()
    {
        ::dup2(Saved, STDOUT_FILENO);
        ::close(Saved);
    }
    TStandardOutputSwap(const TStandardOutputSwap&) = delete;
    TStandardOutputSwap& operator=(const TStandardOutputSwap&) = delete;

private:
    int Saved;
};

// What one Log call writes to standard output (a pipe here).
std::string LoggedBytes(const TText& message, std::int32_t level)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return "no pipe";
    {
        TStandardOutputSwap swap(ends[1]);
        TApp::Log(message, level);
    }
    ::close(ends[1]);
    std::string bytes;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    return bytes;
}

TEST(TAppLog, WritesOnePassingLineWithItsEndAndNothingForADroppedOne)
{
    const struct {
        const char* Name;
        std::int32_t Level;
        std::string Bytes;
    } cases[] = {
        {"the banner level", LogAlways, "Socket.Listen() OK!\r\n"},
        {"progress", LogProgress, "Socket.Listen() OK!\r\n"},
        {"a failed step is dropped", LogFailure, ""},
        {"a thread count is dropped", LogThreads, ""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(LoggedBytes(u"Socket.Listen() OK!", test.Level), test.Bytes) << test.Name;
}

TEST(TAppLog, StandardOutputThatRefusesALineRaisesTheWriteFailureButOnlyForAPrintedLine)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        TStandardOutputSwap swap(full);
        EXPECT_NO_THROW(TApp::Log(u"dropped", LogThreads));
        EXPECT_THROW(TApp::Log(u"printed", LogProgress), TStreamWriteFailure);
    }
    ::close(full);
}

} // namespace

namespace {

// Reads what is waiting in the pipe without waiting for more.
std::string Drain(int handle)
{
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(handle, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

// A reader that has stopped reading: a pipe full to the last byte, whose
// writing end blocks, as standard output usually does. The first line is
// handed to the writing thread, which waits in its write; its caller waits
// out the bound and goes. The second finds the writer still busy and is
// dropped. Once the reader reads again, the first goes out whole, and the
// next line written tells of the second.
TEST(TAppLog, ALineStandardOutputDoesNotTakeIsDroppedInTimeAndCountedWithTheNextOne)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(65536, 'f');
    std::size_t filled = 0;
    for (ssize_t put; (put = ::write(ends[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(put);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
    std::string printed;
    {
        TStandardOutputSwap swap(ends[1]);
        for (const char16_t* message : {u"handed over", u"lost"}) {
            const auto start = std::chrono::steady_clock::now();
            TApp::Log(message, LogProgress);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(LogWaitMs) - std::chrono::milliseconds(20));
            // A hang guard only.
            EXPECT_LT(waited, std::chrono::milliseconds(LogWaitMs * 20));
        }
        // The reader reads again, until the handed-over line is through.
        const std::string handedOver = "handed over\r\n";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (printed.size() < filled + handedOver.size() && std::chrono::steady_clock::now() < giveUp) {
            printed += Drain(ends[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(printed.size(), filled + handedOver.size());
        EXPECT_EQ(printed.substr(filled), handedOver) << "the handed-over line goes out whole, after the filler";
        TApp::Log(u"back", LogProgress);
    }
    ::close(ends[1]);
    EXPECT_EQ(Drain(ends[0]), "back\r\nLog: 1 lines dropped while standard output was not taking them.\r\n");
    ::close(ends[0]);
}

} // namespace
