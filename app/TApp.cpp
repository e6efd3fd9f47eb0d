#include "app/TApp.h"

#include "server/TStreamFailure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// One write call per line, so that a line from one thread is not split by
// another unless the kernel itself takes only part of it.
void WriteAllToStandardOutput(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw TStreamWriteFailure();
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

bool TApp::LogPasses(std::int32_t level)
{
    return level == 0 || (level & LogMask) != 0;
}

std::string TApp::FormatLine(const TText& message)
{
    std::string line;
    line.reserve(message.size() + 2);
    AppendUtf8(line, message);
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
