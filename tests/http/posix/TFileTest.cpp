// Opening files to send: only a regular file is ever opened, and opening never
// blocks, whatever stands at the path by the time we get there.

#include "http/TFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class TFileOpen : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellmoor-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    TText PathOf(const char* name) const { return TextFromBytes((Folder / name).string()); }

    std::filesystem::path Folder;
};

TEST_F(TFileOpen, OpensRegularFilesOnlyAndNeverBlocks)
{
    std::ofstream(Folder / "page.html") << "page";
    std::filesystem::create_directory(Folder / "folder");
    ASSERT_EQ(::mkfifo((Folder / "fifo").c_str(), 0600), 0);

    const struct {
        const char* Name;
        TText Path;
        bool Opened;
    } cases[] = {
        {"regular file", PathOf("page.html"), true},
        // With no writer, a blocking open of a FIFO would wait for ever.
        {"FIFO", PathOf("fifo"), false},
        {"folder", PathOf("folder"), false},
        {"character device", u"/dev/null", false},
        {"nothing there", PathOf("missing"), false},
    };
    for (const auto& test : cases) {
        auto opening = std::async(std::launch::async, [&test] { return TFile::Open(test.Path) != nullptr; });
        if (opening.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << test.Name << ": opening blocked";
            // Lets the blocked open finish so that the test can end.
            ::close(::open((Folder / "fifo").c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_EQ(opening.get(), test.Opened) << test.Name;
    }
}

TEST_F(TFileOpen, ARegularFileKeepsItsLengthAtOpening)
{
    std::ofstream(Folder / "grows.bin") << "12345";
    const auto file = TFile::Open(PathOf("grows.bin"));
    ASSERT_NE(file, nullptr);
    std::ofstream(Folder / "grows.bin", std::ios::app) << "678";
    EXPECT_EQ(file->Length(), 5);
    char bytes[5];
    EXPECT_TRUE(file->ReadExactly(bytes, sizeof bytes));
    EXPECT_EQ(std::string(bytes, 5), "12345");
}

// A file past what a 32-bit offset holds (a video on a board's disk) is a
// file like any other: on a 32-bit build the system's calls would otherwise
// refuse it (EOVERFLOW) and the server would answer it as missing.
TEST_F(TFileOpen, AFileLargerThanTwoGibibytesIsFoundAndOpenedWithItsLength)
{
    const std::uintmax_t size = (std::uintmax_t{3} << 30) + 5;
    std::ofstream(Folder / "large.bin").close();
    std::filesystem::resize_file(Folder / "large.bin", size); // sparse: takes no disk
    EXPECT_EQ(TFile::Type(PathOf("large.bin")), TFile::Regular);
    const auto file = TFile::Open(PathOf("large.bin"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Length(), static_cast<std::int64_t>(size));
}

} // namespace
