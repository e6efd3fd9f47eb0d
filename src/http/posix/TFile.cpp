#include "http/TFile.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path as the file system takes it; nothing for a path that no file can
// have (a NUL would cut the name short and name another file).
std::optional<std::string> NativePath(const TText& path)
{
    TText slashed(path);
    for (char16_t& code : slashed) {
        if (code == u'\\')
            code = u'/';
        else if (code == 0)
            return std::nullopt;
    }
    return TextToUtf8(slashed);
}

} // namespace

bool TFile::IsOrdinaryName(std::u16string_view /*segment*/)
{
    return true;
}

std::int32_t TFile::Type(const TText& path)
{
    if (path.find_first_of(u"<>") != TText::npos)
        return Missing;
    const auto native = NativePath(path);
    struct stat status;
    if (!native || ::stat(native->c_str(), &status) != 0)
        return Missing;
    if (S_ISREG(status.st_mode))
        return Regular;
    return S_ISDIR(status.st_mode) ? Folder : Missing;
}

std::unique_ptr<TFile> TFile::Open(const TText& path)
{
    const auto native = NativePath(path);
    if (!native)
        return nullptr;
    // Without blocking: a FIFO put where the regular file was a moment ago
    // would otherwise hold this thread in open until a writer came. What was
    // opened is judged on the descriptor, so nothing can swap it afterwards.
    // Reads of a regular file never block on O_NONBLOCK, so it stays set.
    const int handle = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (handle < 0)
        return nullptr;
    struct stat status;
    if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(handle);
        return nullptr;
    }
    return std::make_unique<TFile>(handle, static_cast<std::int64_t>(status.st_size));
}

bool TFile::ReadExactly(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(static_cast<int>(Handle), bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void TFile::Close()
{
    if (Handle == NoHandle)
        return;
    ::close(static_cast<int>(Handle));
    Handle = NoHandle;
}
