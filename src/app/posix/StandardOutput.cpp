#include "app/StandardOutput.h"

#include "app/TStreamFailure.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StandardOutput {

namespace {

using TClock = std::chrono::steady_clock;

// Where one line goes. Standard output's own file description is shared with
// whoever started us (a shell's terminal, say), so it stays as it is: for a
// pipe or a terminal we write through a description of our own that does not
// block; to a socket, a send that does not block says the same.
class TTarget {
public:
    TTarget()
    {
        struct stat status;
        if (::fstat(STDOUT_FILENO, &status) != 0)
            return;
        IsSocket = S_ISSOCK(status.st_mode);
        if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))
            Own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    ~TTarget()
    {
        if (Own >= 0)
            ::close(Own);
    }
    TTarget(const TTarget&) = delete;
    TTarget& operator=(const TTarget&) = delete;

    int Handle() const { return Own >= 0 ? Own : STDOUT_FILENO; }

    ssize_t Write(const char* bytes, std::size_t size) const
    {
        if (IsSocket)
            return ::send(STDOUT_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return ::write(Handle(), bytes, size);
    }

private:
    int Own = -1;
    bool IsSocket = false;
};

// Waits for room until the deadline; false when it passed first. A poll that
// fails is a failed write.
bool WaitForRoom(int handle, TClock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{handle, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            throw TStreamWriteFailure();
    }
}

} // namespace

bool WriteLine(std::string_view bytes, int waitMs)
{
    // Looked at for every line: lines are few (start-up and requests for
    // missing files), and whatever standard output is now is what counts.
    const TTarget target;
    const auto deadline = TClock::now() + std::chrono::milliseconds(waitMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = target.Write(bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitForRoom(target.Handle(), deadline))
                return false;
            continue;
        }
        throw TStreamWriteFailure();
    }
    return true;
}

} // namespace StandardOutput
