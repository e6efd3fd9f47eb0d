/*
 * Converts between TText's 16-bit units and bytes: one unit per byte both ways, with TextToBytes
 * keeping only each unit's low eight bits, and UTF-8 written one unit at a time.
 */
#include "app/Text.h"

TText TextFromBytes(std::string_view bytes)
{
    TText text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

TText Decimal(std::int32_t value)
{
    return TextFromBytes(std::to_string(value));
}

std::string TextToBytes(const TText& text)
{
    std::string bytes(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[i] = static_cast<char>(text[i] & 0xFF);
    return bytes;
}

void AppendUtf8(std::string& out, std::u16string_view text)
{
    for (const char16_t unit : text) {
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            // Unit 0x20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
}

std::string TextToUtf8(const TText& text)
{
    std::string out;
    out.reserve(text.size());
    AppendUtf8(out, text);
    return out;
}
