#include "app/StandardOutput.h"

#include "app/TStreamFailure.h"

#include <algorithm>
#include <windows.h>

namespace StandardOutput {

// Straight to the handle, past the C runtime's text mode, so that a line ends
// in CR LF here too and not in the CR CR LF that mode would make of it.
//
// The wait is not bounded here: Windows can only make a pipe's writes
// non-blocking by changing the mode of the pipe that we share with whoever
// started us, and has no such mode for a console. A reader that stops reading
// (a console with a selection held open, say) holds the logging thread until
// it reads again. No SIGPIPE exists to kill us: a write to a pipe whose reader
// has gone fails, and that raises the stream-write failure as on POSIX.
bool WriteLine(std::string_view bytes, int /*waitMs*/)
{
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data() + done, size, &written, nullptr) || written == 0)
            throw TStreamWriteFailure();
        done += written;
    }
    return true;
}

} // namespace StandardOutput
