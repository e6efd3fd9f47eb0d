/*
 * Runs StandardOutput::WriteLine against a pipe that stands in for this process's standard output.
 * SetUp creates the pipe and swaps its write end in, and TearDown restores the saved handle. Read
 * pulls bytes back through the read end. One test checks that a line arrives unchanged, that
 * writes give up once the unread pipe is full, and that they resume when a thread drains it. The
 * other checks that a closed reader raises TStreamWriteFailure.
 */
#include "app/StandardOutput.h"
#include "app/TStreamFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <windows.h>

// Standard output as a pipe of the test's own, put in place with SetStdHandle.
namespace {

using namespace std::chrono_literals;

class TStandardOutputWindows : public testing::Test {
protected:
    void SetUp() override
    {
        // A 4096-byte buffer lets a few 1024-byte lines fill the pipe.
        ASSERT_TRUE(::CreatePipe(&Reader, &Writer, nullptr, 4096));
        Saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, Writer);
    }
    void TearDown() override
    {
        ::SetStdHandle(STD_OUTPUT_HANDLE, Saved);
        // Null when a test has already closed the read end.
        if (Reader)
            ::CloseHandle(Reader);
        ::CloseHandle(Writer);
    }

    std::string Read(std::size_t size)
    {
        std::string bytes(size, '\0');
        DWORD got = 0;
        std::size_t done = 0;
        // ReadFile can return fewer bytes than asked, so this loops; on a failure it returns what
        // came.
        while (done < size && ::ReadFile(Reader, bytes.data() + done, static_cast<DWORD>(size - done), &got, nullptr))
            done += got;
        bytes.resize(done);
        return bytes;
    }

    HANDLE Reader = nullptr;
    HANDLE Writer = nullptr;
    HANDLE Saved = nullptr;
};

TEST_F(TStandardOutputWindows, WritesTheBytesAsTheyAreAndGivesUpInTimeOnAReaderThatStopped)
{
    const std::string line = "caf\xC3\xA9\r\n";
    ASSERT_TRUE(StandardOutput::WriteLine(line, 120'000));
    EXPECT_EQ(Read(line.size()), line);

    // Nobody reads: once the pipe is full, a line gives up after its wait
    // instead of holding the caller.
    const std::string filler(1024, 'x');
    int written = 0;
    while (written < 1000 && StandardOutput::WriteLine(filler, 200))
        ++written;
    // A thousand 1024-byte lines is far past the 4096-byte buffer.
    EXPECT_LT(written, 1000) << "every line was taken by a pipe nobody reads";

    // Read again, lines go out again.
    std::thread drain([this] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(Reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
    });
    bool again = false;
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (!again && std::chrono::steady_clock::now() < giveUp)
        again = StandardOutput::WriteLine("back\r\n", 1'000);
    EXPECT_TRUE(again);
    ::CloseHandle(Writer);
    // Closing the only write end makes the drain's ReadFile fail so the thread ends, and the null
    // device gives TearDown a handle to close.
    Writer = ::CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    drain.join();
}

TEST_F(TStandardOutputWindows, AReaderThatHasGoneRaisesTheWriteFailure)
{
    ::CloseHandle(Reader);
    // Cleared so TearDown does not close it twice.
    Reader = nullptr;
    EXPECT_THROW(StandardOutput::WriteLine("gone\r\n", 120'000), TStreamWriteFailure);
}

} // namespace
