#include "http/TFileCalls.h"

#include "http/TFile.h"
#include "http/WindowsNames.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace {

// The path as the wide file API takes it: the same 16-bit units, each
// backslash or slash a separator to Windows itself.
std::wstring NativePath(const TText& path)
{
    return std::wstring(path.begin(), path.end());
}

bool SystemIsOrdinaryName(std::u16string_view segment)
{
    return !IsWindowsTrapSegment(segment);
}

// Only a file on a disk, not a device or pipe; its attributes, into information.
bool IsOnDisk(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information)
{
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &information);
}

std::int32_t SystemType(const TText& path)
{
    // Judged on an opened handle, as Open judges: the attributes alone call
    // some devices ("NUL") files. Asking for attributes only reads nothing,
    // and the backup flag lets a folder be opened too.
    const HANDLE handle = ::CreateFileW(NativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return TFile::Missing;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool onDisk = IsOnDisk(handle, information);
    ::CloseHandle(handle);
    if (!onDisk)
        return TFile::Missing;
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? TFile::Folder : TFile::Regular;
}

std::intptr_t SystemOpen(const TText& path, std::int64_t& length)
{
    // Others may read, write, rename and delete the file meanwhile, as on
    // POSIX: a site's owner must be able to replace a file that is being sent.
    // Without the backup flag a folder is never opened.
    const HANDLE handle =
        ::CreateFileW(NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return TFileCalls::NoHandle;
    // What was opened is judged on the handle, so nothing can swap it afterwards.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!IsOnDisk(handle, information) || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        return TFileCalls::NoHandle;
    }
    length = static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32)
                                       | information.nFileSizeLow);
    return reinterpret_cast<std::intptr_t>(handle);
}

// Windows has no interrupted read.
std::ptrdiff_t SystemRead(std::intptr_t handle, void* buffer, std::size_t size, bool& interrupted)
{
    interrupted = false;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buffer, wanted, &got, nullptr))
        return -1;
    return static_cast<std::ptrdiff_t>(got);
}

void SystemClose(std::intptr_t handle)
{
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace

const TFileCalls TFileCalls::System = {
    .IsOrdinaryName = &SystemIsOrdinaryName,
    .Type = &SystemType,
    .Open = &SystemOpen,
    .Read = &SystemRead,
    .Close = &SystemClose,
};
