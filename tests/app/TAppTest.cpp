#include "app/TApp.h"
#include "app/TStreamFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct TLineCase {
    const char* Name;
    TText Message;
    std::string Bytes;
};

TEST(TAppFormatLine, EncodesEachUnitByItselfAndEndsWithCrLf)
{
    const TLineCase cases[] = {
        {"ascii", u"Socket.Listen() OK!", "Socket.Listen() OK!\r\n"},
        {"empty", u"", "\r\n"},
        {"e acute", u"caf\u00E9", "caf\xC3\xA9\r\n"},
        {"euro sign", u"\u20AC", "\xE2\x82\xAC\r\n"},
        {"last two-byte unit", u"\u07FF", "\xDF\xBF\r\n"},
        // U+1F600 as a surrogate pair: two three-byte sequences, never one four-byte one.
        {"surrogate pair", u"\xD83D\xDE00", "\xED\xA0\xBD\xED\xB8\x80\r\n"},
        {"last C1 control's neighbour is text", u"\u00A0", "\xC2\xA0\r\n"},
        // Control characters never reach the terminal as themselves.
        {"nul inside", TText(u"a\0b", 3), "a\\x00b\r\n"},
        {"erase-line sequence", u"\x1B[2K\x1B[Gforged", "\\x1B[2K\\x1B[Gforged\r\n"},
        {"backspace, tab, bell, VT, FF, CR, LF", u"\b\t\a\v\f\r\n", "\\x08\\x09\\x07\\x0B\\x0C\\x0D\\x0A\r\n"},
        {"DEL", u"a\x7F", "a\\x7F\r\n"},
        {"C1 controls, first and last", u"\u0080\u009B\u009F", "\\x80\\x9B\\x9F\r\n"},
        {"control between multi-byte characters", u"\u00E9\x1B\u20AC", "\xC3\xA9\\x1B\xE2\x82\xAC\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TApp::FormatLine(c.Message), c.Bytes) << c.Name;
}

TEST(TAppLogPasses, LevelsAreBitSetsAgainstTheMask)
{
    const struct {
        std::int32_t Level;
        bool Printed;
    } cases[] = {
        {LogAlways, true}, {LogProgress, true}, {LogFailure, false}, {LogThreads, false},
        {LogProgress | LogFailure, true}, {LogFailure | LogThreads, false}, {LogProgress | LogThreads, true}, {-1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TApp::LogPasses(c.Level), c.Printed) << "level " << c.Level;
}

TEST(TAppExcerpt, CutsClientTextAfterItsFirstKibOfLogTextWithAMark)
{
    const TText controls(400, u'\x1B'); // \x1B: four bytes each in the log
    const TText accents(600, u'\u00E9'); // two bytes each
    const struct {
        const char* Name;
        TText Text;
        TText Excerpt;
    } cases[] = {
        {"short", u"data/index.html", u"data/index.html"},
        {"empty", u"", u""},
        {"exactly the bound", TText(1024, u'a'), TText(1024, u'a')},
        {"one past the bound", TText(1025, u'a'), TText(1024, u'a') + u"[... 1 more characters]"},
        {"escapes count as written", controls, TText(256, u'\x1B') + u"[... 144 more characters]"},
        {"UTF-8 counts as written", accents, TText(512, u'\u00E9') + u"[... 88 more characters]"},
        // A three-byte character that would straddle the bound is left out whole.
        {"no character is split", TText(1023, u'a') + u"\u20AC", TText(1023, u'a') + u"[... 1 more characters]"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(TApp::Excerpt(c.Text) == c.Excerpt) << c.Name;
}

TEST(TAppExcerpt, TheLongestNotFoundLineStaysUnderAPipesAtomicWrite)
{
    for (const char16_t worst : {u'\x01', u'\u00FF', u'\uFFFF'}) {
        const TText path = u"data/" + TText(64 * 1024, worst);
        EXPECT_LT(TApp::FormatLine(u"File not found '" + TApp::Excerpt(path) + u"'.").size(), 2048u)
            << "character " << static_cast<int>(worst);
    }
}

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
    for (const auto& c : cases)
        EXPECT_EQ(LoggedBytes(u"Socket.Listen() OK!", c.Level), c.Bytes) << c.Name;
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
// writing end blocks, as standard output usually does.
TEST(TAppLog, ALineStandardOutputDoesNotTakeIsDroppedInTimeAndCountedWithTheNextOne)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(65536, 'f');
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
    std::string printed;
    {
        TStandardOutputSwap swap(ends[1]);
        for (const char16_t* message : {u"lost one", u"lost two"}) {
            const auto start = std::chrono::steady_clock::now();
            TApp::Log(message, LogProgress);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(LogWaitMs) - std::chrono::milliseconds(20));
            // A hang guard only.
            EXPECT_LT(waited, std::chrono::milliseconds(LogWaitMs * 20));
        }
        printed = Drain(ends[0]);
        TApp::Log(u"back", LogProgress);
    }
    ::close(ends[1]);
    EXPECT_EQ(printed.find("lost"), std::string::npos) << "no part of a dropped line is written";
    EXPECT_EQ(Drain(ends[0]), "back\r\nLog: 2 lines dropped while standard output was not taking them.\r\n");
    ::close(ends[0]);
}

} // namespace
