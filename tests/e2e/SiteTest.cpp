// The whole program on the wire: what a GET or POST gets back, and what is logged.

#include "support/TServerProcess.h"
#include "support/TestData.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TestData::Greeting;
using TestData::NotFound;
using TestData::RandomBytes;
using TestData::StartOutput;

std::string Get(const std::string& target)
{
    return TestClient::Exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n").Received;
}

std::string Post(const std::string& body, const std::string& method = "POST")
{
    return TestClient::Exchange(method + " / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size())
                                + "\r\n\r\n" + body)
        .Received;
}

class Site : public testing::Test {
protected:
    void SetUp() override
    {
        Server.WriteDataFile("index.html", Index);
        Server.WriteDataFile("img/logo.png", "PNG");
        Server.WriteDataFile("page.html", "page");
        Server.WriteDataFile("a%20b.html", "escaped name");
        Server.WriteDataFile("a<b.html", "never served");
        Server.WriteDataFile("sub/inner.html", "inner");
        Server.WriteDataFile("\xC3\xA9.txt", "e acute");
        std::ofstream(Server.Folder() / "secret.txt") << "outside data";
        std::ofstream(Server.Folder() / "data.bak") << "beside data";
        std::filesystem::create_directory(Server.Folder() / "data-old");
        std::ofstream(Server.Folder() / "data-old" / "index.html") << "beside data";
        START_OR_SKIP(Server);
        ASSERT_TRUE(Server.WaitUntilListening()) << Server.Output() << Server.ErrorOutput();
        ASSERT_EQ(LoggedSinceLastLook(), StartOutput);
    }

    // What the server logged for the requests since the last look. Log lines
    // reach us through a pipe after the client has seen its answer, so a
    // marker request follows them (see OutputUpToMarker): a row whose line
    // is missing or wrong fails once the marker's line is in, within
    // seconds, not after the hang guard.
    std::string LoggedSinceLastLook()
    {
        return Server.OutputUpToMarker().value_or("(the marker's line never came; standard output: "
                                                  + Server.Output() + ")");
    }

    const std::string Index = "<html>index</html>\n";
    TServerProcess Server;
};

TEST_F(Site, GetSlashServesIndexByteForByte)
{
    const auto exchange = TestClient::Exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(exchange.Closed);
    EXPECT_EQ(exchange.Received, Index);
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

TEST_F(Site, TargetsMapToPathsUnderData)
{
    const struct {
        std::string Target;
        std::string Served; // empty: nothing is sent and the path is logged
        std::string LoggedPath;
    } cases[] = {
        {"/", Index, ""},
        {"/index.html", Index, ""},
        {"/img/logo.png", "PNG", ""},
        {"/img\\logo.png", "PNG", ""}, // a backslash counts as a slash
        {"/a%20b.html", "escaped name", ""}, // escapes are looked up literally
        {"/page.html?x=1", "", "data/page.html?x=1"},
        {"/sub/", "", "data/sub/"},
        {"/sub", "", "data/sub"},
        {"//", "", "data//"},
        {"", "", "data"},
        {"index.html", "", "dataindex.html"},
        {"/a<b.html", "", "data/a<b.html"},
        {"/missing.html", "", "data/missing.html"},
        // Nothing outside data is ever sent.
        {"/../secret.txt", "", "data/../secret.txt"},
        {"/img/..\\..\\secret.txt", "", "data/img/..\\..\\secret.txt"},
        {"/sub/../index.html", "", "data/sub/../index.html"},
        // A target that does not start at the root of data would reach beside it.
        {".bak", "", "data.bak"},
        {"-old/index.html", "", "data-old/index.html"},
        {"\\index.html", Index, ""},
        // Control characters from a target reach the console spelled out, so a
        // request cannot erase or rewrite the operator's lines.
        {"/\x1B[2K\x1B[Gforged\b\x7F", "", "data/\\x1B[2K\\x1B[Gforged\\x08\\x7F"},
        {"/\x9B\xE9", "", "data/\\x9B\xC3\xA9"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Get(test.Target), test.Served) << test.Target;
        EXPECT_EQ(LoggedSinceLastLook(), test.LoggedPath.empty() ? "" : NotFound(test.LoggedPath)) << test.Target;
    }
}

TEST_F(Site, FilesGoOutUnchangedWhateverTheirSize)
{
    const std::string binary("\x00\x0A\x0D\x1A\xFF\x0D\x0A", 7);
    const std::pair<std::string, std::string> files[] = {
        {"binary.bin", binary},
        {"empty.bin", ""},
        {"chunk.bin", RandomBytes(4096, 1)},
        {"chunk-and-one.bin", RandomBytes(4097, 2)},
        {"large.bin", RandomBytes(6 * 1024 * 1024 + 123, 3)},
    };
    for (const auto& [name, bytes] : files) {
        Server.WriteDataFile(name, bytes);
        const auto exchange = TestClient::Exchange("GET /" + name + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(exchange.Closed) << name;
        EXPECT_TRUE(exchange.Received == bytes) << name << ": " << exchange.Received.size() << " of "
                                                << bytes.size() << " bytes";
    }
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

TEST_F(Site, MethodsMatchInAnyLetterCaseAndOthersGetNothing)
{
    for (const char* method : {"get", "GET", "Get", "gEt"})
        EXPECT_EQ(TestClient::Exchange(std::string(method) + " / HTTP/1.0\r\n\r\n").Received, Index) << method;
    for (const char* method : {"post", "POST", "Post"})
        EXPECT_EQ(Post("name=World", method), Greeting("World")) << method;
    for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "G"}) {
        const auto exchange = TestClient::Exchange(std::string(method) + " / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(exchange.Closed) << method;
        EXPECT_EQ(exchange.Received, "") << method;
    }
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

std::string Repeated(const std::string& unit, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

TEST_F(Site, PostGreetsTheNameFieldUndecodedWithMarkupEscaped)
{
    const struct {
        std::string Body;
        std::string Name; // as it stands in the greeting
    } cases[] = {
        {"name=World", "World"},
        {"other=1", ""},
        {"", ""},
        {"NAME=World", "World"},
        {"name=a%20b+c", "a%20b+c"},
        {"name=<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        // A text/plain form from another site sends its fields unencoded.
        {"name=<script>alert(document.domain)</script>", "&lt;script&gt;alert(document.domain)&lt;/script&gt;"},
        // Only < and > can reach it (an & ends a field): quotes, percent escapes stay.
        {"name=\"q\"'s;%3C=1", "\"q\"'s;%3C=1"},
        {"name=Tom\x80<\xFF", "Tom\x80&lt;\xFF"},
        {"age=3&name=Ann&name=Bob", "Ann"},
        // Long names go out in pieces; escapes fall across the pieces' seams.
        {"name=" + Repeated("<a>", 5000), Repeated("&lt;a&gt;", 5000)},
        {"name=" + Repeated("b\xFF", 6000) + "<", Repeated("b\xFF", 6000) + "&lt;"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Post(test.Body), Greeting(test.Name)) << test.Body.substr(0, 80);
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

TEST_F(Site, PathCharactersAboveAsciiNameUtf8FilesAndLogAsUtf8)
{
    // The request byte E9 is the character é: the file is stored as C3 A9.
    EXPECT_EQ(Get("/\xE9.txt"), "e acute");
    EXPECT_EQ(Get("/\xE9-missing"), "");
    EXPECT_EQ(LoggedSinceLastLook(), NotFound("data/\xC3\xA9-missing"));
}

// Every byte from 80 to FF is the character of the same code, whether the
// build's char is signed (x86-64) or unsigned (ARM): in a target it names the
// file whose UTF-8 name holds that character, a missing one is logged in
// UTF-8 (80 to 9F spelled out, as control characters), and in a form value
// it comes back as the same byte.
TEST_F(Site, EveryByteFrom80ToFFInATargetAFormValueAndALogLine)
{
    std::string logged;
    std::string value;
    for (int code = 0x80; code <= 0xFF; ++code) {
        const std::string byte(1, static_cast<char>(code));
        const std::string utf8{static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
        char spelled[8];
        std::snprintf(spelled, sizeof spelled, "\\x%02X", code);
        const std::string content = "byte " + std::to_string(code);
        Server.WriteDataFile("byte-" + utf8, content);
        EXPECT_EQ(Get("/byte-" + byte), content) << code;
        EXPECT_EQ(Get("/missing-" + byte), "") << code;
        logged += NotFound("data/missing-" + (code <= 0x9F ? std::string(spelled) : utf8));
        value += byte;
    }
    EXPECT_EQ(LoggedSinceLastLook(), logged);
    EXPECT_EQ(Post("name=" + value), Greeting(value));
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

// Windows names files in UTF-16: the character é must reach its wide file
// API as the one unit E9, and then finds the file that API named so. Linux
// names files in bytes (above), so this row exists only where the tests
// drive the Windows build: a row that could only skip would count as passed.
class WideNamedFile : public Site {
    void TestBody() override;
};

[[maybe_unused]] const bool WideNamedFileRegistered = [] {
    if (IsWindowsProgram(ChosenExecutable())) {
        testing::RegisterTest("Site", "PathCharactersAboveAsciiFindTheFileWindowsNamedByThem", nullptr, nullptr,
                              __FILE__, __LINE__, []() -> Site* { return new WideNamedFile; });
    }
    return true;
}();

void WideNamedFile::TestBody()
{
    const auto tool = Server.BuildFolder() / "tests" / "wide_file.exe";
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is built by the windows preset";
    std::string folder = "Z:" + Server.DataFolder().string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    // é-wide.txt, unit by unit.
    const auto made = Server.RunBeside(tool, {folder, "00E9002D0077006900640065002E007400780074", "made wide"},
                                       std::chrono::milliseconds(TestClient::ServerWaitMs));
    ASSERT_EQ(made, 0);
    EXPECT_EQ(Get("/\xE9-wide.txt"), "made wide");
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

// Windows reads some names otherwise than as files: a device name in any
// folder and with any extension (nul.txt is the null device), a colon (a
// second stream of a file, or a drive), a trailing dot (which it drops, so
// that page.html. would be page.html). The Windows build refuses them like a
// ".." segment; elsewhere they are ordinary names and their files are sent.
// (A segment ending in a space cannot come: a space ends the target.)
TEST_F(Site, NamesWindowsReadOtherwiseAreRefusedThereAndOrdinaryElsewhere)
{
    const struct {
        std::string Target;
        std::string File;
        bool RefusedOnWindows;
        std::string Logged = ""; // when not "data" and the target
    } cases[] = {
        {"/nul.txt", "nul.txt", true},
        {"/sub/Con.html", "sub/Con.html", true},
        {"/sub\\Con.html", "sub/Con.html", true}, // a backslash separates there too
        {"/COM1", "COM1", true},
        {"/com\xB9.txt", "com\xC2\xB9.txt", true, "data/com\xC2\xB9.txt"}, // a superscript one counts too
        {"/lpt9.txt", "lpt9.txt", true},
        {"/aux.tar.gz", "aux.tar.gz", true},
        {"/CONIN$", "CONIN$", true},
        {"/index.html::$DATA", "index.html::$DATA", true},
        {"/c:x", "c:x", true},
        {"/page.html.", "page.html.", true},
        {"/sub./inner.html", "sub./inner.html", true},
        // Names that only look like them are files on Windows too.
        {"/com10.txt", "com10.txt", false},
        {"/console.html", "console.html", false},
        {"/.nul", ".nul", false},
    };
    const bool windows = Server.RunsWindowsBuild();
    for (const auto& test : cases)
        Server.WriteDataFile(test.File, "the file " + test.File);
    for (const auto& test : cases) {
        const bool refused = windows && test.RefusedOnWindows;
        EXPECT_EQ(Get(test.Target), refused ? "" : "the file " + test.File) << test.Target;
        const std::string logged = test.Logged.empty() ? "data" + test.Target : test.Logged;
        EXPECT_EQ(LoggedSinceLastLook(), refused ? NotFound(logged) : "") << test.Target;
    }
}

TEST_F(Site, ClientResettingMidTransferLeavesServerServing)
{
    const std::string large = RandomBytes(16 * 1024 * 1024, 4);
    Server.WriteDataFile("large.bin", large);
    for (int round = 0; round < 5; ++round) {
        const int client = TestClient::Connect();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(TestClient::SendAll(client, "GET /large.bin HTTP/1.0\r\n\r\n"));
        char some[65536];
        ASSERT_GT(::recv(client, some, sizeof some, 0), 0);
        TestClient::CloseWithReset(client);
    }
    EXPECT_TRUE(Get("/large.bin") == large);
    EXPECT_TRUE(Server.IsRunning());
    EXPECT_EQ(LoggedSinceLastLook(), "");
}

// The answer has no length: only a reset, never an orderly close, can tell the
// client that what it got is not the whole file.
TEST_F(Site, FileCutShortMidTransferEndsThatAnswerWithAReset)
{
    const std::string large = RandomBytes(32 * 1024 * 1024, 5);
    Server.WriteDataFile("shrinking.bin", large);
    const int client = TestClient::Connect();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(TestClient::SendAll(client, "GET /shrinking.bin HTTP/1.0\r\n\r\n"));
    std::string received(1024 * 1024, '\0');
    std::size_t got = 0;
    while (got < received.size()) {
        const ssize_t part = ::recv(client, received.data() + got, received.size() - got, 0);
        ASSERT_GT(part, 0);
        got += static_cast<std::size_t>(part);
    }
    // The server is now blocked mid-file on our full socket buffers.
    std::filesystem::resize_file(Server.DataFolder() / "shrinking.bin", 2 * 1024 * 1024);
    const TestClient::TReceived rest = TestClient::Receive(client);
    ::close(client);
    EXPECT_EQ(rest.Ending, TestClient::TEnding::Reset) << TestClient::EndingName(rest.Ending);
    EXPECT_LT(got + rest.Bytes.size(), large.size()) << "the answer ends short";
    EXPECT_TRUE(large.compare(0, got, received) == 0 && large.compare(got, rest.Bytes.size(), rest.Bytes) == 0)
        << "what came is the file's beginning";
    EXPECT_TRUE(Server.IsRunning());
    EXPECT_EQ(Get("/index.html"), Index);
}

TEST_F(Site, FiftyClientsAtOnceEachGetTheWholeFile)
{
    const std::string file = RandomBytes(1024 * 1024, 6);
    Server.WriteDataFile("mib.bin", file);
    constexpr int clients = 50;
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (int index = 0; index < clients; ++index)
        threads.emplace_back([&, index] { answers[static_cast<std::size_t>(index)] = Get("/mib.bin"); });
    for (auto& thread : threads)
        thread.join();
    for (int index = 0; index < clients; ++index)
        EXPECT_TRUE(answers[static_cast<std::size_t>(index)] == file) << "client " << index;
}

} // namespace
