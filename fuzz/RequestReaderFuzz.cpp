// The request reader under coverage-guided fuzzing. Each input is sent as a
// client would send it, over a real socket pair, then the client ends its
// sending direction; the session reads it as a connection thread does and the
// result is held against what the bytes alone say it must be, down to how many
// bytes the reader took from the socket.

#include "http/TSession.h"
#include "server/TConnection.h"
#include "http/TextRules.h"
#include "server/TSocket.h"
#include "support/FormFieldList.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// UndefinedBehaviorSanitizer reports and goes on by default, which the fuzzer
// would not count as a finding: stop at the first report instead.
extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

namespace {

// Large enough for a line past MaxLineLength and a whole form body, should the
// fuzzer be run with a larger -max_len than run.sh gives; larger inputs are
// passed over.
constexpr std::size_t MaxInputLength = MaxFormBodyLength + 2 * MaxLineLength;

// Sized so that a 64 KiB input goes into the socket in one non-blocking send;
// a larger one needs the writer thread.
constexpr int SocketBufferBytes = 1024 * 1024;

void Require(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "request reader invariant broken: %s\n", what);
    __builtin_trap();
}

bool AllBytes(const TText& text)
{
    for (const char16_t unit : text) {
        if (unit > 255)
            return false;
    }
    return true;
}

bool AllProper(const std::list<TText>& entries)
{
    for (const TText& entry : entries) {
        if (entry.empty() || !AllBytes(entry))
            return false;
    }
    return true;
}

bool StartsWith(const TText& text, std::u16string_view prefix)
{
    return std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// True when text is empty or the tail of some entry: every look-up answers
// with a piece of what was received, never with made-up text.
bool IsTailOfAnEntry(const TText& text, const std::list<TText>& entries)
{
    if (text.empty())
        return true;
    for (const TText& entry : entries) {
        if (entry.size() >= text.size() && entry.compare(entry.size() - text.size(), text.size(), text) == 0)
            return true;
    }
    return false;
}

// What the reader must make of the input, worked out from the bytes alone.
struct TExpected {
    std::int32_t Result = 0;
    std::list<TText> HeaderData;
    std::list<TText> PostData;
    std::size_t Consumed = 0;
};

// The bytes the client sent, taken one at a time as the stream takes them.
class TByteCursor {
public:
    TByteCursor(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}

    std::size_t Position() const { return Next; }
    bool AtEnd() const { return Next == Size; }
    std::uint8_t Take() { return Data[Next++]; }

    // A line as the stream reads it; nothing when it runs past MaxLineLength
    // or takes a byte past the budget, which it lowers by every byte taken.
    std::optional<TText> Line(std::size_t& budget)
    {
        TText line;
        while (!AtEnd()) {
            const std::uint8_t byte = Take();
            if (budget == 0)
                return std::nullopt;
            --budget;
            if (byte == '\n' || byte == '\0')
                break;
            if (byte == '\r')
                continue;
            if (line.size() == MaxLineLength)
                return std::nullopt;
            line += static_cast<char16_t>(byte);
        }
        return line;
    }

private:
    const std::uint8_t* Data;
    std::size_t Size;
    std::size_t Next = 0;
};

void ExpectRequestLine(const TText& line, TExpected& expected)
{
    TText parts[3];
    std::size_t start = 0;
    for (TText& part : parts) {
        const std::size_t space = line.find(u' ', start);
        part = line.substr(start, space == TText::npos ? TText::npos : space - start);
        if (space == TText::npos)
            break;
        start = space + 1;
    }
    expected.HeaderData = {u"Method: " + parts[0], u"URL: " + parts[1], u"Version: " + parts[2]};
}

// The header part. The form-body length comes from the session's own look-up
// once its header entries are known to be right, so it is left to ExpectBody.
bool ExpectHeader(TByteCursor& cursor, TExpected& expected)
{
    if (cursor.AtEnd())
        return false; // the connected check sees the client gone before any byte
    std::size_t headBudget = MaxHeadLength;
    const auto requestLine = cursor.Line(headBudget);
    if (!requestLine || requestLine->empty())
        return false;
    ExpectRequestLine(*requestLine, expected);
    for (int count = 0; count < MaxHeaderLines; ++count) {
        const auto line = cursor.Line(headBudget);
        if (!line)
            return false;
        if (line->empty())
            break;
        expected.HeaderData.push_back(*line);
    }
    return true;
}

void ExpectBody(TByteCursor& cursor, std::int32_t length, TExpected& expected)
{
    expected.Result = 0;
    if (length > MaxFormBodyLength)
        return;
    TText field;
    for (std::int32_t count = 0; count < length; ++count) {
        if (cursor.AtEnd())
            return; // the field being gathered is dropped
        const std::uint8_t byte = cursor.Take();
        if (byte == '\n' || byte == '\r' || byte == '&') {
            if (!field.empty())
                expected.PostData.push_back(field);
            field.clear();
        } else {
            field += static_cast<char16_t>(byte);
        }
    }
    if (!field.empty())
        expected.PostData.push_back(field);
    expected.Result = 1;
}

bool IsPost(const std::list<TText>& headerData)
{
    const std::u16string_view method = std::u16string_view(headerData.front()).substr(8);
    return method.size() == 4 && (method[0] | 0x20) == u'p' && (method[1] | 0x20) == u'o'
           && (method[2] | 0x20) == u's' && (method[3] | 0x20) == u't';
}

// The lowest descriptor number free now: a descriptor left open by an
// iteration shows as this number creeping up.
int LowestFreeDescriptor()
{
    const int probe = ::dup(STDERR_FILENO);
    if (probe >= 0)
        ::close(probe);
    return probe;
}

void EnlargeBuffer(int handle, int option, int forcedOption)
{
    // As root the forced form passes the system's cap; otherwise the capped size has to do.
    if (::setsockopt(handle, SOL_SOCKET, forcedOption, &SocketBufferBytes, sizeof SocketBufferBytes) != 0)
        ::setsockopt(handle, SOL_SOCKET, option, &SocketBufferBytes, sizeof SocketBufferBytes);
}

// The client's side: sends what fits at once, then ends its sending
// direction; what does not fit goes from a thread of its own while the reader runs.
class TClient {
public:
    TClient(int handle, const std::uint8_t* data, std::size_t size) : Handle(handle)
    {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t taken = ::send(Handle, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (taken < 0 && errno == EINTR)
                continue;
            if (taken <= 0)
                break;
            sent += static_cast<std::size_t>(taken);
        }
        if (sent == size) {
            ::shutdown(Handle, SHUT_WR);
            return;
        }
        Writer = std::thread([this, data, size, sent]() mutable {
            while (sent < size) {
                const ssize_t taken = ::send(Handle, data + sent, size - sent, MSG_NOSIGNAL);
                if (taken < 0 && errno == EINTR)
                    continue;
                Require(taken > 0, "the reader end stopped taking bytes");
                sent += static_cast<std::size_t>(taken);
            }
            ::shutdown(Handle, SHUT_WR);
        });
    }

    // Only once the reader end has been read to its end: the writer is done by then.
    ~TClient()
    {
        if (Writer.joinable())
            Writer.join();
        ::close(Handle);
    }

    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

private:
    int Handle;
    std::thread Writer;
};

// Takes and counts what the reader left in the socket, up to the client's end of input.
std::size_t TakeUnread(TSocket& socket)
{
    if (!socket.IsOpen())
        return 0;
    std::size_t unread = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(socket.NativeHandle(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        Require(got >= 0, "the reader end failed while its rest was read");
        if (got == 0)
            return unread;
        unread += static_cast<std::size_t>(got);
    }
}

void CheckLookUps(const TSession& session)
{
    const auto& headers = session.HeaderData;
    if (!headers.empty()) {
        auto entry = headers.begin();
        Require(TextFromBytes("Method: ") + session.GetHeader(u"method") == *entry++, "method look-up");
        Require(TextFromBytes("URL: ") + session.GetHeader(u"url") == *entry++, "URL look-up");
        Require(TextFromBytes("Version: ") + session.GetHeader(u"VERSION") == *entry, "version look-up");
    }
    for (const TText& name : {TText(u"content-length"), TText(u"Host"), TText()}) {
        const TText value = session.GetHeader(name);
        Require(AllBytes(value) && IsTailOfAnEntry(value, headers), "header look-up gave text not received");
    }

    for (const TText& name : {TText(u"name"), TText()}) {
        const TText value = session.GetPost(name);
        Require(AllBytes(value) && IsTailOfAnEntry(value, FormFieldList(session.PostData)), "form look-up gave text not received");
    }
    // The first field with a name is the one its name finds, in any letter case.
    for (const TText& field : FormFieldList(session.PostData)) {
        const std::size_t equals = field.find(u'=');
        if (equals == TText::npos)
            continue;
        const TText value = field.substr(equals + 1);
        Require(session.GetPost(field.substr(0, equals)) == value, "form look-up missed the first named field");
        Require(session.GetPost(LowerCase(field.substr(0, equals))) == value, "form look-up minded letter case");
        break;
    }
}

void CheckSession(const TSession& session, std::int32_t result, const TExpected& expected)
{
    Require(AllProper(session.HeaderData), "a header entry is empty or holds a unit above 255");
    Require(AllProper(FormFieldList(session.PostData)), "a form field is empty or holds a unit above 255");
    if (!session.HeaderData.empty()) {
        Require(session.HeaderData.size() >= 3, "the request line gave fewer than three entries");
        auto entry = session.HeaderData.begin();
        Require(StartsWith(*entry++, u"Method: "), "first entry is not the method");
        Require(StartsWith(*entry++, u"URL: "), "second entry is not the URL");
        Require(StartsWith(*entry, u"Version: "), "third entry is not the version");
    }
    Require(session.HeaderData == expected.HeaderData, "header entries differ from the request's lines");
    Require(FormFieldList(session.PostData) == expected.PostData, "form fields differ from the body");
    Require(result == expected.Result, "ReadIncData answered otherwise than the bytes call for");
    CheckLookUps(session);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > MaxInputLength)
        return -1; // keeps it out of the corpus

    const int freeBefore = LowestFreeDescriptor();
    int ends[2];
    Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "no socket pair");
    const int readerHandle = ends[0];
    EnlargeBuffer(ends[1], SO_SNDBUF, SO_SNDBUFFORCE);
    EnlargeBuffer(readerHandle, SO_RCVBUF, SO_RCVBUFFORCE);
    {
        TClient client(ends[1], data, size);
        // As the connection thread does it: the session and its connection
        // drop at the end of this block.
        const auto session = TSession::Create();
        session->Connection = TConnection::Create(std::make_shared<TSocket>(readerHandle));
        const std::int32_t result = session->ReadIncData();

        TByteCursor cursor(data, size);
        TExpected expected;
        if (ExpectHeader(cursor, expected))
            expected.Result = 1;
        Require(session->HeaderData == expected.HeaderData, "header entries differ from the request's lines");
        if (expected.Result == 1 && IsPost(expected.HeaderData))
            ExpectBody(cursor, TextToInteger(session->GetHeader(u"content-length")), expected);
        expected.Consumed = cursor.Position();

        const std::size_t unread = TakeUnread(*session->Connection->Socket);
        // Above all, a form body of n bytes followed by more leaves the more unread.
        Require(size - unread == expected.Consumed, "the reader took more or fewer bytes than the request holds");
        CheckSession(*session, result, expected);
        session->Connection->Close();
    }
    Require(::fcntl(readerHandle, F_GETFD) == -1 && errno == EBADF, "the reader's socket outlived its connection");
    Require(LowestFreeDescriptor() == freeBefore, "an iteration left a descriptor open");
    return 0;
}
