#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The system's text: a sequence of 16-bit character codes. Bytes from a client
// become one character each (same code); characters go back out as their low
// eight bits; log lines and file names leave the process as UTF-8.
using TText = std::u16string;

// One character per byte, with the byte's code (0 to 255).
TText TextFromBytes(std::string_view bytes);

// The value in decimal digits, with a minus sign when negative.
TText Decimal(std::int32_t value);

// One byte per character: the low eight bits of its code.
std::string TextToBytes(const TText& text);

// Each 16-bit unit encoded by itself as if it were a code point: one byte below
// 0x80, two below 0x800, three otherwise. Surrogates are not paired up; each
// becomes its own three-byte sequence, which keeps the encoding a pure function
// of the unit and never drops a lone half.
void AppendUtf8(std::string& out, std::u16string_view text);
std::string TextToUtf8(const TText& text);
