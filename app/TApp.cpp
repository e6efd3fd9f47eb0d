#include "app/TApp.h"

#include "app/TStreamFailure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace {

// Standard output may be a non-blocking pipe or terminal that we inherited:
// "try again" then means its reader is behind, not that it failed, so we wait
// for room. A poll that fails is a failed write.
void WaitUntilStandardOutputTakesMore()
{
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR)
            throw TStreamWriteFailure();
    }
}

// One write call per line, so that a line from one thread is not split by
// another unless the kernel itself takes only part of it.
void WriteAllToStandardOutput(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitUntilStandardOutputTakesMore();
            continue;
        }
        if (written <= 0)
            throw TStreamWriteFailure();
        done += static_cast<std::size_t>(written);
    }
}

// Control characters: C0, DEL and C1. From a request target they could move
// the cursor, erase or ring on the operator's terminal and so forge log lines.
bool IsControl(char16_t unit)
{
    return unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit <= 0x9F);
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

std::int32_t TApp::Log(const TText& message, std::int32_t level)
{
    if (LogPasses(level))
        WriteAllToStandardOutput(FormatLine(message));
    return 0;
}

void TApp::Die(const char* text) noexcept
{
    std::fputs(text, stderr);
    std::fflush(stderr);
    // _Exit: no destructors or atexit handlers run while other threads still use them.
    std::_Exit(-1);
}
