#pragma once

#include "app/Text.h"

#include <cstdint>
#include <string_view>

// How methods, header names and form-field names are matched: one character
// at a time, with no locale. A-Z and the Latin-1 capitals 192-222 (but 215,
// the multiplication sign) map to their small forms; every other code stays.
char16_t LowerChar(char16_t code);
TText LowerCase(const TText& text);

// Same length and the same code at every position; nothing is trimmed.
bool TextEquals(const TText& left, const TText& right);

// TextEquals(LowerCase(left), LowerCase(right)), without building either copy.
bool TextEqualsLowered(std::u16string_view left, std::u16string_view right);
// The same with the left side as bytes, each byte the character of its code.
bool TextEqualsLowered(std::string_view leftBytes, std::u16string_view right);

// The integer conversion for numbers in requests (content-length): leading
// white space (codes 9-13 and 32), one optional sign, an optional radix mark
// ("$" hexadecimal, "%" binary), then digits up to the first non-digit; the
// rest is ignored. Accumulates in 32 bits and wraps on overflow. No digit gives 0.
std::int32_t TextToInteger(const TText& text);
