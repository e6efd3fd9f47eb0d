#include "app/StandardOutput.h"

#include <algorithm>
#include <windows.h>

// Writes straight past the C runtime's text mode, so that a line ends in
// CR LF here too and not in the CR CR LF that mode would make of it. No
// SIGPIPE exists here: a write to a pipe whose reader has gone simply fails.
bool StandardOutput::WriteWhole(std::string_view bytes)
{
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data() + done, size, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}
