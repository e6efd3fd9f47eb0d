/*
 * Checks three pieces of TApp's logging. FormatLine turns a UTF-16 message into the exact bytes of
 * one log line. LogPasses decides from a level's bits whether that line is printed. Excerpt
 * shortens client text to a bounded length with a mark that counts what was cut. The last test
 * joins Excerpt and FormatLine, so that a not-found line built from the longest path stays under
 * 2048 bytes.
 */
#include "app/TApp.h"
#include "app/TStreamFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

// One message and the exact bytes FormatLine must give for it, with a name shown on failure.
struct TLineCase {
    const char* Name;
    TText Message;
    std::string Bytes;
};

// Each UTF-16 unit is encoded alone, so a surrogate half gives three bytes. Every C0 control, DEL
// and C1 control is written as the four characters "\xNN" instead of its byte.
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
    for (const auto& test : cases)
        EXPECT_EQ(TApp::FormatLine(test.Message), test.Bytes) << test.Name;
}

// A level passes when any of its bits is in the mask. LogAlways and LogProgress are in it,
// LogFailure and LogThreads are not, so -1, which has every bit set, passes.
TEST(TAppLogPasses, LevelsAreBitSetsAgainstTheMask)
{
    const struct {
        std::int32_t Level;
        bool Printed;
    } cases[] = {
        {LogAlways, true}, {LogProgress, true}, {LogFailure, false}, {LogThreads, false},
        {LogProgress | LogFailure, true}, {LogFailure | LogThreads, false}, {LogProgress | LogThreads, true}, {-1, true},
    };
    for (const auto& test : cases)
        EXPECT_EQ(TApp::LogPasses(test.Level), test.Printed) << "level " << test.Level;
}

// The bound is 1024 bytes of log text, not 1024 characters. 400 escapes of four bytes fill it with
// 256 and count 144 in the mark. 600 two-byte accents fill it with 512 and count 88.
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
    for (const auto& test : cases)
        EXPECT_TRUE(TApp::Excerpt(test.Text) == test.Excerpt) << test.Name;
}

TEST(TAppExcerpt, TheLongestNotFoundLineStaysUnderAPipesAtomicWrite)
{
    // Each character stands for the longest output in its range: four bytes for an escaped
    // control, two for U+00FF, three for U+FFFF.
    for (const char16_t worst : {u'\x01', u'\u00FF', u'\uFFFF'}) {
        const TText path = u"data/" + TText(64 * 1024, worst);
        EXPECT_LT(TApp::FormatLine(u"File not found '" + TApp::Excerpt(path) + u"'.").size(), 2048u)
            << "character " << static_cast<int>(worst);
    }
}

} // namespace
