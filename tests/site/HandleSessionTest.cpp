// Which paths the handler lets through to the file system. A fake file layer
// below TFile stands for the file system and notes every path that reaches
// it; a fake socket stands for the client. The fake's names follow the
// Windows rule on every platform, so that the handler's refusal is held on
// both, and, run as a Windows program (under Wine here), where no device name
// could ever reach a data file and show the difference at the client.

#include "http/TFile.h"
#include "http/TFileCalls.h"
#include "http/TSession.h"
#include "http/WindowsNames.h"
#include "server/TConnection.h"
#include "server/TSocket.h"
#include "site/HandleSession.h"
#include "support/TFakeSocketCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every path names a regular file holding Content; the paths asked about are kept.
class TFakeFiles {
public:
    static constexpr char Content[] = "the file's bytes";

    std::vector<TText> Asked;

    TFakeFiles() : Replaced(TFileCalls::InUse)
    {
        if (Active != nullptr)
            throw std::logic_error("one file fake at a time");
        Active = this;
        TFileCalls::InUse = &Calls;
    }
    ~TFakeFiles()
    {
        TFileCalls::InUse = Replaced;
        Active = nullptr;
    }
    TFakeFiles(const TFakeFiles&) = delete;
    TFakeFiles& operator=(const TFakeFiles&) = delete;

private:
    static bool IsOrdinaryName(std::u16string_view segment) { return !IsWindowsTrapSegment(segment); }
    static std::int32_t Type(const TText& path)
    {
        Active->Asked.push_back(path);
        return TFile::Regular;
    }
    static std::intptr_t Open(const TText& path, std::int64_t& length)
    {
        Active->Asked.push_back(path);
        Active->Position = 0;
        length = sizeof Content - 1;
        return 7;
    }
    static std::ptrdiff_t Read(std::intptr_t, void* buffer, std::size_t size, bool& interrupted)
    {
        interrupted = false;
        const std::size_t count = std::min(size, sizeof Content - 1 - Active->Position);
        std::memcpy(buffer, Content + Active->Position, count);
        Active->Position += count;
        return static_cast<std::ptrdiff_t>(count);
    }
    static void Close(std::intptr_t) {}

    static inline TFakeFiles* Active = nullptr;
    const TFileCalls Calls = {&IsOrdinaryName, &Type, &Open, &Read, &Close};
    const TFileCalls* Replaced;
    std::size_t Position = 0;
};

struct TGet {
    TFakeFiles Files;
    TFakeSocketCalls Client;
    std::string Sent;

    explicit TGet(const TText& target)
    {
        const auto session = TSession::Create();
        session->HeaderData = {u"Method: GET", u"URL: " + target, u"Version: HTTP/1.0"};
        session->Connection = TConnection::Create(std::make_shared<TSocket>(TFakeSocketCalls::Handle));
        HandleSession(*session);
        session->Connection->Close();
        Sent = Client.Sent;
    }
};

std::string Printable(const TText& text)
{
    return TextToUtf8(text);
}

TEST(HandleSession, ATrapSegmentNeverReachesTheFileSystem)
{
    const char16_t* const traps[] = {
        u"/nul.txt",  u"/sub/Con.html", u"/sub\\Con.html", u"/COM1",          u"/lpt9.txt",
        u"/aux.tar.gz", u"/CONIN$",     u"/index.html::$DATA", u"/a:b/index.html", u"/index.html.",
        u"/index.html ", u"/sub./index.html",
    };
    for (const char16_t* target : traps) {
        SCOPED_TRACE(Printable(target));
        const TGet get(target);
        EXPECT_TRUE(get.Files.Asked.empty()) << "reached the file system as '" << Printable(get.Files.Asked.front())
                                             << "'";
        EXPECT_EQ(get.Sent, "");
    }
}

TEST(HandleSession, AnOrdinaryPathReachesTheFileSystemAndIsSent)
{
    // What shows the fakes are in the path: without these, the row above
    // would pass for a handler that refused everything.
    const struct {
        const char16_t* Target;
        const char16_t* Path;
    } cases[] = {
        {u"/", u"data/index.html"},
        {u"/sub/Console.html", u"data/sub/Console.html"},
        {u"/COM10", u"data/COM10"},
        {u"/null.txt", u"data/null.txt"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(Printable(test.Target));
        const TGet get(test.Target);
        ASSERT_FALSE(get.Files.Asked.empty());
        EXPECT_EQ(get.Files.Asked.front(), test.Path);
        EXPECT_EQ(get.Sent, TFakeFiles::Content);
    }
}

} // namespace
