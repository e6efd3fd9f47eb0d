#include "app/StandardOutput.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// Standard output may have been handed to us in non-blocking mode; this
// thread may wait, so it waits for room instead of giving up.
bool StandardOutput::WriteWhole(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        return false;
    }
    return true;
}
