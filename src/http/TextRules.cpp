/*
 * Matches request texts without a locale and turns request numbers into 32-bit integers. The byte
 * overload of TextEqualsLowered folds each byte through the same LowerChar, so it agrees with
 * LowerCase.
 */
#include "http/TextRules.h"

char16_t LowerChar(char16_t code)
{
    // Each capital sits 32 below its small form: 'É' (201) becomes 233. 215 (×) has no small form.
    if ((code >= u'A' && code <= u'Z') || (code >= 192 && code <= 222 && code != 215))
        return static_cast<char16_t>(code + 32);
    return code;
}

TText LowerCase(const TText& text)
{
    TText lowered(text);
    for (char16_t& code : lowered)
        code = LowerChar(code);
    return lowered;
}

bool TextEquals(const TText& left, const TText& right)
{
    return left == right;
}

bool TextEqualsLowered(std::u16string_view left, std::u16string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (LowerChar(left[i]) != LowerChar(right[i]))
            return false;
    }
    return true;
}

bool TextEqualsLowered(std::string_view leftBytes, std::u16string_view right)
{
    if (leftBytes.size() != right.size())
        return false;
    for (std::size_t i = 0; i < leftBytes.size(); ++i) {
        // The cast keeps bytes 128-255 positive, so byte 201 folds to 233 as the character É does;
        // a signed char would give a negative code.
        if (LowerChar(static_cast<unsigned char>(leftBytes[i])) != LowerChar(right[i]))
            return false;
    }
    return true;
}

namespace {

// The value of code as a digit of the radix, or -1.
int DigitValue(char16_t code, unsigned radix)
{
    int value = -1;
    if (code >= u'0' && code <= u'9')
        value = code - u'0';
    else if (code >= u'a' && code <= u'f')
        value = code - u'a' + 10;
    else if (code >= u'A' && code <= u'F')
        value = code - u'A' + 10;
    // A digit at or past the radix ends the number: "%102" reads 1 and 0, stops at 2, and gives 2.
    return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

} // namespace

std::int32_t TextToInteger(const TText& text)
{
    std::size_t position = 0;
    while (position < text.size() && ((text[position] >= 9 && text[position] <= 13) || text[position] == u' '))
        ++position;
    bool negative = false;
    if (position < text.size() && (text[position] == u'+' || text[position] == u'-'))
        negative = text[position++] == u'-';
    unsigned radix = 10;
    // The radix mark comes after the sign: "-$10" gives -16.
    if (position < text.size() && (text[position] == u'$' || text[position] == u'%'))
        radix = text[position++] == u'$' ? 16 : 2;
    // Unsigned arithmetic gives the 32-bit wrap-around without undefined behaviour.
    std::uint32_t value = 0;
    for (; position < text.size(); ++position) {
        const int digit = DigitValue(text[position], radix);
        if (digit < 0)
            break;
        // For "$1F": 1, then 1*16+15 = 31.
        value = value * radix + static_cast<std::uint32_t>(digit);
    }
    // "-5" holds 5 here; 0u - 5 is 4294967291, which the cast returns as -5.
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}
