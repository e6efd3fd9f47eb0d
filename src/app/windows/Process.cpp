#include "app/Process.h"

#include <string>
#include <windows.h>

namespace {

// The longest path Windows hands out, in 16-bit units.
constexpr DWORD LongestPath = 32'768;

void ChangeToExecutableFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // Cut short: ask again with room for the longest path.
        if (path.size() >= LongestPath)
            return;
        path.resize(LongestPath);
    }
    const std::wstring folder = Process::FolderOf(std::move(path), L"\\/");
    if (!folder.empty())
        ::SetCurrentDirectoryW(folder.c_str());
}

} // namespace

void Process::Prepare()
{
    ChangeToExecutableFolder();
    // Log lines are UTF-8; a console shows them as such only in that code
    // page. A pipe or a file takes the bytes as they are.
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        ::SetConsoleOutputCP(CP_UTF8);
    // A server has no one to answer a dialog box: a path that names an empty
    // drive fails instead of asking for a disk.
    ::SetErrorMode(SEM_FAILCRITICALERRORS);
}
