// The executable's folder, cut from its path the same way on both platforms.

#include "app/Process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case gives a path, the separators that count, and the folder expected. The folder is the
// text before the last separator, but a root separator stays with it: "/pellmoor" gives "/" and
// "C:\pellmoor.exe" gives "C:\". A path with no separator, or an empty one, gives "".
TEST(Process, FolderOfCutsAtTheLastSeparatorAndARootKeepsIt)
{
    const struct {
        const char* Path;
        const char* Separators;
        const char* Folder;
    } cases[] = {
        {"/opt/pellmoor/pellmoor", "/", "/opt/pellmoor"},
        {"/pellmoor", "/", "/"},
        {"pellmoor", "/", ""},
        {"", "/", ""},
        {"C:\\Sites\\pellmoor.exe", "\\/", "C:\\Sites"},
        {"C:\\Sites/sub\\pellmoor.exe", "\\/", "C:\\Sites/sub"},
        {"C:\\pellmoor.exe", "\\/", "C:\\"},
        {"C:/pellmoor.exe", "\\/", "C:/"},
        {"\\pellmoor.exe", "\\/", "\\"},
        {"\\\\server\\share\\pellmoor.exe", "\\/", "\\\\server\\share"},
    };
    // The path is streamed with each failure so that the failing case can be told apart.
    for (const auto& test : cases)
        EXPECT_EQ(Process::FolderOf(std::string(test.Path), test.Separators), test.Folder) << test.Path;
    // A wide path with wide separators is cut the same way as a narrow one.
    EXPECT_EQ(Process::FolderOf(std::wstring(L"D:\\x\\y.exe"), L"\\/"), L"D:\\x");
}

} // namespace
