#include "http/TFileCalls.h"

#include "http/TFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path as the file system takes it: every backslash a slash, the text as UTF-8.
std::string NativePath(const TText& path)
{
    TText slashed(path);
    for (char16_t& code : slashed) {
        if (code == u'\\')
            code = u'/';
    }
    return TextToUtf8(slashed);
}

// POSIX has no name that reaches anything but the file of that name.
bool SystemIsOrdinaryName(std::u16string_view /*segment*/)
{
    return true;
}

std::int32_t SystemType(const TText& path)
{
    struct stat status;
    if (::stat(NativePath(path).c_str(), &status) != 0)
        return TFile::Missing;
    if (S_ISREG(status.st_mode))
        return TFile::Regular;
    return S_ISDIR(status.st_mode) ? TFile::Folder : TFile::Missing;
}

std::intptr_t SystemOpen(const TText& path, std::int64_t& length)
{
    // Without blocking: a FIFO put where the regular file was a moment ago
    // would otherwise hold this thread in open until a writer came. What was
    // opened is judged on the descriptor, so nothing can swap it afterwards.
    // Reads of a regular file never block on O_NONBLOCK, so it stays set.
    const int handle = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (handle < 0)
        return TFileCalls::NoHandle;
    struct stat status;
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(handle);
        return TFileCalls::NoHandle;
    }
    length = static_cast<std::int64_t>(status.st_size);
    return handle;
}

std::ptrdiff_t SystemRead(std::intptr_t handle, void* buffer, std::size_t size, bool& interrupted)
{
    const ssize_t got = ::read(static_cast<int>(handle), buffer, size);
    interrupted = got < 0 && errno == EINTR;
    return got;
}

void SystemClose(std::intptr_t handle)
{
    ::close(static_cast<int>(handle));
}

} // namespace

const TFileCalls TFileCalls::System = {
    .IsOrdinaryName = &SystemIsOrdinaryName,
    .Type = &SystemType,
    .Open = &SystemOpen,
    .Read = &SystemRead,
    .Close = &SystemClose,
};
