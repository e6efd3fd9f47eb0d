#include "app/TApp.h"

#include "app/StandardOutput.h"
#include "app/TMemoryShare.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Control characters: C0, DEL and C1. From a request target they could move
// the cursor, erase or ring on the operator's terminal and so forge log lines.
bool IsControl(char16_t unit)
{
    return unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit <= 0x9F);
}

// How many bytes the unit takes in a log line: an escape, or its UTF-8.
std::size_t LoggedWidth(char16_t unit)
{
    if (IsControl(unit))
        return 4;
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

// Lines that standard output did not take in time, or that found no room in
// the memory budget, since the last count was written.
std::atomic<std::uint64_t> DroppedLines{0};

// Writes the line within LogWaitMs, paying for it out of the memory budget
// while it waits; false when it was not written.
bool WriteWithinBudget(const std::string& line)
{
    TMemoryShare inFlight;
    return inFlight.TryAdd(line.size()) && StandardOutput::WriteLine(line, LogWaitMs);
}

// Once a line has gone out, says how many went missing before it.
void WriteDroppedCount()
{
    const std::uint64_t dropped = DroppedLines.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    const std::string line =
        TApp::FormatLine(u"Log: " + TextFromBytes(std::to_string(dropped))
                         + u" lines dropped while standard output was not taking them.");
    if (!WriteWithinBudget(line))
        DroppedLines.fetch_add(dropped, std::memory_order_relaxed); // told with the next count
}

void AppendEscaped(std::string& line, char16_t unit)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    line += "\\x";
    line += Digits[unit >> 4];
    line += Digits[unit & 0xF];
}

} // namespace

bool TApp::LogPasses(std::int32_t level)
{
    return level == LogAlways || (level & LogMask) != 0;
}

std::string TApp::FormatLine(const TText& message)
{
    std::string line;
    line.reserve(message.size() + 2);
    // Runs of ordinary characters go out as UTF-8; each control character
    // between them as \x and two hexadecimal digits.
    const std::u16string_view text(message);
    std::size_t runStart = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (!IsControl(text[position]))
            continue;
        AppendUtf8(line, text.substr(runStart, position - runStart));
        AppendEscaped(line, text[position]);
        runStart = position + 1;
    }
    AppendUtf8(line, text.substr(runStart));
    line += "\r\n";
    return line;
}

TText TApp::Excerpt(const TText& text)
{
    std::size_t width = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        width += LoggedWidth(text[position]);
        if (width > MaxLoggedTextBytes) {
            return text.substr(0, position) + u"[... " + TextFromBytes(std::to_string(text.size() - position))
                   + u" more characters]";
        }
    }
    return text;
}

std::int32_t TApp::Log(const TText& message, std::int32_t level)
{
    if (!LogPasses(level))
        return 0;
    if (WriteWithinBudget(FormatLine(message)))
        WriteDroppedCount();
    else
        DroppedLines.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void TApp::Die(const char* text) noexcept
{
    std::fputs(text, stderr);
    std::fflush(stderr);
    // _Exit: no destructors or atexit handlers run while other threads still use them.
    // 255 is what POSIX makes of -1; Windows would report -1 as 4294967295.
    std::_Exit(255);
}
