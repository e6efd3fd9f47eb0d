/*
 * Checks how TFile on Windows reports a path's type and reads its bytes, using names made of
 * 16-bit units. Each fixture test gets its own folder under the temp directory and removes it
 * afterwards. Files are created in that folder with CreateFileW. PathOf then turns the folder's
 * wide name into a TText. Contents opens the file through TFile and reads exactly its length. The
 * name test needs no folder.
 */
#include "http/TFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <windows.h>

// Files through the wide file API, named by the path's 16-bit units as they are.
namespace {

class TFileWindows : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep the folders of concurrent runs and of separate
        // tests apart. The "sub" folder is there for the slash-and-backslash case.
        Folder = std::filesystem::temp_directory_path()
                 / ("pellmoor-file-" + std::to_string(::GetCurrentProcessId()) + "-"
                    + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Folder / L"sub");
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    // Written through CreateFileW, so the name never passes through another encoding.
    void Write(const std::wstring& name, const std::string& bytes) const
    {
        const HANDLE file = ::CreateFileW((Folder / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(file);
        ASSERT_EQ(written, bytes.size());
    }

    TText PathOf(const std::u16string& relative) const
    {
        const std::wstring folder = Folder.wstring();
        // Each wide unit becomes one char16_t. The relative part is appended after a backslash,
        // with any forward slashes left as written.
        return TText(folder.begin(), folder.end()) + u"\\" + relative;
    }

    // The whole file as TFile reads it; "(none)" when it does not open.
    static std::string Contents(const TText& path)
    {
        const auto file = TFile::Open(path);
        if (!file)
            return "(none)";
        // The buffer is sized from Length, so a read that falls short yields "(short)" rather than
        // the zero-filled buffer.
        std::string bytes(static_cast<std::size_t>(file->Length()), '\0');
        return file->ReadExactly(bytes.data(), bytes.size()) ? bytes : "(short)";
    }

    std::filesystem::path Folder;
};

TEST_F(TFileWindows, OpensDiskFilesByTheirUnitsAndNothingElse)
{
    Write(L"page.html", "page");
    Write(L"caf\u00e9 \u20ac.html", "euro");
    Write(L"sub\\inner.html", "inner");
    const struct {
        const char* Name;
        TText Path;
        std::int32_t Type;
        std::string Contents;
    } cases[] = {
        {"plain name", PathOf(u"page.html"), TFile::Regular, "page"},
        {"name outside ASCII", PathOf(u"caf\u00e9 \u20ac.html"), TFile::Regular, "euro"},
        {"slash and backslash", PathOf(u"sub/inner.html"), TFile::Regular, "inner"},
        {"folder", PathOf(u"sub"), TFile::Folder, "(none)"},
        {"nothing there", PathOf(u"missing.html"), TFile::Missing, "(none)"},
        {"NUL inside the path", PathOf(TText(u"page.html\0.txt", 14)), TFile::Missing, "(none)"},
        {"the null device", u"NUL", TFile::Missing, "(none)"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(TFile::Type(test.Path), test.Type) << test.Name;
        EXPECT_EQ(Contents(test.Path), test.Contents) << test.Name;
    }
}

TEST_F(TFileWindows, AFileAnotherProgramHoldsOpenForWritingIsStillSent)
{
    Write(L"edited.html", "draft");
    // This handle shares read, write and delete while it stays open, so TFile's own open must
    // succeed alongside it.
    const HANDLE editor = ::CreateFileW((Folder / L"edited.html").c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(editor, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Contents(PathOf(u"edited.html")), "draft");
    ::CloseHandle(editor);
}

TEST(TFileWindowsNames, DevicesStreamsAndStrippedNamesAreNotOrdinary)
{
    // Each name is either a device name under an extension or a different case, a named stream, or
    // a trailing dot.
    for (const char16_t* name : {u"nul.txt", u"Con.html", u"index.html::$DATA", u"secret.txt."})
        EXPECT_FALSE(TFile::IsOrdinaryName(name)) << std::string(name, name + std::char_traits<char16_t>::length(name));
    // These resemble device names but are expected to count as ordinary.
    for (const char16_t* name : {u"index.html", u"nullify.txt", u"com10"})
        EXPECT_TRUE(TFile::IsOrdinaryName(name)) << std::string(name, name + std::char_traits<char16_t>::length(name));
}

} // namespace
