// Letter case, equality and number reading for request texts.

#include "http/TextRules.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// LowerChar adds 32 only to codes 65–90 and 192–222 other than 215. Every other code stays as it
// is, including codes above 255 whose low byte falls in those ranges: 0x141 has low byte 0x41,
// 'A', and is still unchanged.
TEST(TextRules, LowerCharFoldsOnlyAsciiAndLatin1Capitals)
{
    struct TCase {
        char16_t Code;
        char16_t Lowered;
    };
    // The edges of both capital ranges and their neighbours, and codes above
    // 255 whose low byte is a capital.
    const TCase cases[] = {
        {0, 0},           {64, 64},         {65, 97},         {77, 109},        {90, 122},
        {91, 91},         {96, 96},         {97, 97},         {122, 122},       {127, 127},
        {128, 128},       {170, 170},       {181, 181},       {191, 191},       {192, 224},
        {201, 233},       {214, 246},       {215, 215},       {216, 248},       {222, 254},
        {223, 223},       {224, 224},       {247, 247},       {254, 254},       {255, 255},
        {0x100, 0x100},   {0x141, 0x141},   {0x1C0, 0x1C0},   {0x1D7, 0x1D7},   {0x391, 0x391},
        {0x410, 0x410},   {0xFF21, 0xFF21}, {0xFFFF, 0xFFFF},
    };
    // Both sides are cast to int so that a failure prints numbers rather than char16_t values.
    for (const TCase& test : cases)
        EXPECT_EQ(static_cast<int>(LowerChar(test.Code)), static_cast<int>(test.Lowered)) << "code " << static_cast<int>(test.Code);
}

// LowerCase applies LowerChar to each character in turn, so the length never changes. A character
// that is not a capital, such as 215 or 223, passes through untouched.
TEST(TextRules, LowerCaseMapsEveryCharacterAndKeepsTheLength)
{
    EXPECT_EQ(LowerCase(u""), u"");
    EXPECT_EQ(LowerCase(u"HeLLo \u00C9T\u00D7\u00DE\u00DF[@]\u0141"), u"hello \u00E9t\u00D7\u00FE\u00DF[@]\u0141");
    // The s suffix makes a u16string of length 3 that keeps the NUL. Without it the literal would
    // end at the NUL and "B" would never be tested.
    EXPECT_EQ(LowerCase(u"A\0B"s), u"a\0b"s);
}

// Two texts are equal only when their lengths match and each pair of characters matches after
// LowerChar. "@" (64) and "`" (96) differ by exactly 32, yet they are not equal, because 64 is no
// capital.
TEST(TextRules, TextEqualsLoweredIgnoresLetterCaseOnly)
{
    struct TCase {
        TText Left;
        TText Right;
        bool Equal;
    };
    const TCase cases[] = {
        {u"POST", u"post", true},
        {u"PoSt", u"pOsT", true},
        {u"", u"", true},
        {u"post", u"posts", false},
        {u" post", u"post", false},
        {u"post\0"s, u"post", false},
        {u"@", u"`", false},
        {u"[", u"{", false},
        {u"\u00C9TAT", u"\u00E9tat", true},
        {u"\u00C0", u"\u00E0", true},
        {u"\u00DE", u"\u00FE", true},
        {u"\u00D7", u"\u00F7", false},
        {u"\u00DF", u"\u00FF", false},
        {u"\u0141", u"\u0161", false},
        {u"\u0141", u"a", false},
        {u"\u0141", u"A", false},
    };
    // Each row is checked in both orders, so a rule that folds only its left or only its right
    // side fails.
    for (const TCase& test : cases) {
        EXPECT_EQ(TextEqualsLowered(test.Left, test.Right), test.Equal)
            << testing::PrintToString(test.Left) << " vs " << testing::PrintToString(test.Right);
        EXPECT_EQ(TextEqualsLowered(test.Right, test.Left), test.Equal)
            << testing::PrintToString(test.Right) << " vs " << testing::PrintToString(test.Left);
    }
}

TEST(TextRules, TextEqualsLoweredAgreesWithComparingLowerCaseCopies)
{
    // The look-ups use the copy-free form and LowerCase is the documented
    // rule; the two must not drift apart for any pair of single characters
    // in and just above Latin-1.
    for (char16_t left = 0; left < 0x200; ++left) {
        // The two loops cover 512 × 512 = 262,144 pairs, every one-character pair in Latin-1 and
        // just above it.
        for (char16_t right = 0; right < 0x200; ++right) {
            const TText leftText(1, left);
            const TText rightText(1, right);
            // Comparing lowered copies is the reference; the copy-free form must give the same
            // answer for every pair.
            if (TextEqualsLowered(leftText, rightText) != TextEquals(LowerCase(leftText), LowerCase(rightText)))
                ADD_FAILURE() << "codes " << static_cast<int>(left) << " and " << static_cast<int>(right);
        }
    }
}

// TextToInteger skips leading white space (codes 9–13 and 32), then takes at most one sign, then
// an optional '$' for hexadecimal or '%' for binary, then digits up to the first character that is
// no digit of that base. If no digit is found the result is 0. The value wraps modulo 2^32:
// 99999999999 − 23 × 4294967296 = 1215752191.
TEST(TextRules, TextToInteger)
{
    struct TCase {
        TText Text;
        std::int32_t Value;
    };
    // "%102" reads the binary digits "10", which make 2, and stops at the '2'. "$-10" gives 0
    // because the sign must come before the radix mark.
    const TCase cases[] = {
        {u"12", 12},
        {u" 12", 12},
        {u"12abc", 12},
        {u"abc", 0},
        {u"", 0},
        {u"-5", -5},
        {u"+7", 7},
        {u"\t\n 9", 9},
        {u"\v\f\r9", 9},
        {u"\b9", 0},           // 8 is not white space
        {u"\u00A09", 0},       // nor is the no-break space
        {u"1 2", 1},
        {u"12 ", 12},
        {u"0x10", 0},
        {u"1e3", 1},
        {u"007", 7},
        {u"\uFF19", 0},        // a full-width digit is no digit
        // Radix marks.
        {u"$1F", 31},
        {u"$1f", 31},
        {u"$ff", 255},
        {u"$", 0},
        {u"$g", 0},
        {u"-$10", -16},
        {u"$-10", 0},
        {u"%101", 5},
        {u"%102", 2},
        {u"%2", 0},
        {u"% 1", 0},
        {u"9$", 9},
        // One sign only, directly before the number.
        {u"--5", 0},
        {u"+-5", 0},
        {u"- 5", 0},
        {u" -5", -5},
        // 32-bit wrap-around.
        {u"2147483647", 2147483647},
        {u"2147483648", -2147483647 - 1},
        {u"-2147483648", -2147483647 - 1},
        {u"-2147483649", 2147483647},
        {u"4294967295", -1},
        {u"4294967296", 0},
        {u"4294967297", 1},
        {u"99999999999", 1215752191},
        {u"$FFFFFFFF", -1},
        {u"$100000000", 0},
        {u"%11111111111111111111111111111111", -1},
        {u"$100000", 1048576},
    };
    for (const TCase& test : cases)
        EXPECT_EQ(TextToInteger(test.Text), test.Value) << testing::PrintToString(test.Text);
}

} // namespace
