// The names Windows would not take as ordinary file names: reserved devices,
// data streams and drives, and names it strips to another file's name.

#include "http/WindowsNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsNames, TellsTrapSegmentsFromOrdinaryNames)
{
    struct TCase {
        std::u16string Segment;
        bool Trap;
    };
    const TCase cases[] = {
        // Devices in any ASCII case, alone or before any extension, also
        // where spaces stand between the name and its first dot.
        {u"CON", true},
        {u"con", true},
        {u"Con.html", true},
        {u"nul.txt", true},
        {u"NUL .txt", true},
        {u"nul  .txt", true},
        {u"com1.tar.gz", true},
        {u"nul..txt", true},
        {u"prn", true},
        {u"aUx.c", true},
        {u"COM1", true},
        {u"com9", true},
        {u"LPT1", true},
        {u"lpt9.log", true},
        {u"CONIN$", true},
        {u"conout$.txt", true},
        {u"COM\u00B9", true},
        {u"lpt\u00B2.txt", true},
        {u"Com\u00B3", true},
        // Names that only look like devices.
        {u"CONSOLE", false},
        {u"COM0", false},
        {u"COM10", false},
        {u"LPT0", false},
        {u"LPT", false},
        {u"COM", false},
        {u"nul_", false},
        {u"xnul", false},
        {u" nul", false},
        {u"nul_.txt", false},
        {u"CONIN", false},
        {u"CONOUT$$", false},
        {u"COM\u2074", false},
        {u"COM\u00B0", false},
        {u"\uFF23\uFF2F\uFF2E", false},
        {u"co\u0148", false},
        {u"index.nul", false},
        {u"data.con.txt", false},
        // A colon anywhere: data streams and drive letters.
        {u"index.html::$DATA", true},
        {u"index.html:secret", true},
        {u"c:", true},
        {u":", true},
        // A trailing dot or space, which Windows strips.
        {u"secret.txt.", true},
        {u"secret.txt ", true},
        {u"secret. . ", true},
        {u"..", true},
        {u"...", true},
        {u" ", true},
        // The empty segment and "." alone name no second file.
        {u"", false},
        {u".", false},
        // Ordinary names, dots and spaces inside them included.
        {u"index.html", false},
        {u".hidden", false},
        {u"a b.txt", false},
        {u"favicon.ico", false},
        {u"caf\u00E9.html", false},
    };
    for (const TCase& test : cases)
        EXPECT_EQ(IsWindowsTrapSegment(test.Segment), test.Trap) << testing::PrintToString(test.Segment);
}

} // namespace
