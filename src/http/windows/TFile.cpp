#include "http/TFile.h"

#include "http/WindowsNames.h"

#include <algorithm>
#include <optional>
#include <string>
#include <windows.h>

namespace {

// The path as the wide file API takes it: the same 16-bit units, each
// backslash or slash a separator to Windows itself; nothing for a path that
// no file can have (a NUL would cut the name short and name another file).
std::optional<std::wstring> NativePath(const TText& path)
{
    if (path.find(u'\0') != TText::npos)
        return std::nullopt;
    return std::wstring(path.begin(), path.end());
}

} // namespace

bool TFile::IsOrdinaryName(std::u16string_view segment)
{
    return !IsWindowsTrapSegment(segment);
}

std::int32_t TFile::Type(const TText& path)
{
    if (path.find_first_of(u"<>") != TText::npos)
        return Missing;
    const auto native = NativePath(path);
    if (!native)
        return Missing;
    // Judged on an opened handle, as Open judges: the attributes alone call
    // some devices ("NUL") files. Asking for attributes only reads nothing,
    // and the backup flag lets a folder be opened too.
    const HANDLE handle = ::CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Missing;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool onDisk = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &information);
    ::CloseHandle(handle);
    if (!onDisk)
        return Missing;
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Folder : Regular;
}

std::unique_ptr<TFile> TFile::Open(const TText& path)
{
    const auto native = NativePath(path);
    if (!native)
        return nullptr;
    // Others may read, write, rename and delete the file meanwhile, as on
    // POSIX: a site's owner must be able to replace a file that is being sent.
    // Without the backup flag a folder is never opened.
    const HANDLE handle =
        ::CreateFileW(native->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto file = std::make_unique<TFile>(reinterpret_cast<std::intptr_t>(handle), 0);
    // What was opened is judged on the handle, so nothing can swap it
    // afterwards: only a file on a disk, not a device, pipe or folder.
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    file->LengthAtOpening = static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32)
                                                      | information.nFileSizeLow);
    return file;
}

bool TFile::ReadExactly(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(Handle), bytes + done, wanted, &got, nullptr) || got == 0)
            return false;
        done += got;
    }
    return true;
}

void TFile::Close()
{
    if (Handle == NoHandle)
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(Handle));
    Handle = NoHandle;
}
