// The request reader under coverage-guided fuzzing. Each input is sent as a
// client would send it, over a real socket pair, then the client ends its
// sending direction; the session reads it as a connection thread does. The
// result is held against properties the input's lines alone show, none of
// them the reader's own rules written again (a copied rule cannot catch a
// fault in that rule): the request line's words, the header lines in order,
// the form body's bytes, and how many bytes the reader took from the socket.

#include "http/TSession.h"
#include "server/TConnection.h"
#include "http/TextRules.h"
#include "server/TSocket.h"
#include "support/FormFieldList.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// UndefinedBehaviorSanitizer reports and goes on by default, which the fuzzer
// would not count as a finding: stop at the first report instead. Set here
// once, for every way the target is run (fuzz/run.sh sets nothing).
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

// The input's lines as the wire defines them, and nothing of how the reader
// goes about it: a line ends at LF or NUL, a CR anywhere in it is no part of
// it, and the input's last bytes form a line though nothing ends them. End is
// the offset just past the line's last byte, its terminator included.
struct TInputLine {
    TText Text;
    std::size_t End = 0;
};

std::vector<TInputLine> InputLines(const std::uint8_t* data, std::size_t size)
{
    std::vector<TInputLine> lines(1);
    for (std::size_t at = 0; at < size; ++at) {
        lines.back().End = at + 1;
        if (data[at] == '\n' || data[at] == '\0')
            lines.emplace_back().End = at + 1;
        else if (data[at] != '\r')
            lines.back().Text += static_cast<char16_t>(data[at]);
    }
    return lines;
}

TText ValueAfter(const TText& entry, std::size_t prefixLength)
{
    return entry.size() > prefixLength ? entry.substr(prefixLength) : TText();
}

bool IsPost(const std::list<TText>& headerData)
{
    const std::u16string_view method = std::u16string_view(headerData.front()).substr(8);
    return method.size() == 4 && (method[0] | 0x20) == u'p' && (method[1] | 0x20) == u'o'
           && (method[2] | 0x20) == u's' && (method[3] | 0x20) == u't';
}

// The three request-line entries, joined by single spaces, begin the input's
// first line, and none holds a space: they are its first three words. Where
// the line has fewer words, the missing entries are empty and the rest is the
// whole line.
void CheckRequestLine(const std::list<TText>& headerData, const TText& firstLine)
{
    auto entry = headerData.begin();
    const TText method = ValueAfter(*entry++, 8);
    const TText target = ValueAfter(*entry++, 5);
    const TText version = ValueAfter(*entry, 9);
    for (const TText* word : {&method, &target, &version})
        Require(word->find(u' ') == TText::npos, "a request-line entry holds a space");
    const TText joined = method + u" " + target + u" " + version;
    const bool words = firstLine == joined || StartsWith(firstLine, joined + u" ");
    const bool fewer = (version.empty() && firstLine == method + u" " + target)
                       || (target.empty() && version.empty() && firstLine == method);
    Require(words || fewer, "the request-line entries are not the first line's words");
}

// The offset just past the head as the entries say it ended: the empty line
// after the last header line (or the input's end), or the last of
// MaxHeaderLines header lines. Nothing when the line after them is no empty line.
std::optional<std::size_t> HeadEnd(const std::vector<TInputLine>& lines, std::size_t headerLines)
{
    if (headerLines == static_cast<std::size_t>(MaxHeaderLines))
        return lines[headerLines].End;
    if (headerLines + 1 >= lines.size())
        return lines.back().End;
    if (!lines[headerLines + 1].Text.empty())
        return std::nullopt;
    return lines[headerLines + 1].End;
}

// Without separators, the form fields are the body's bytes without its
// separators, in order: no byte lost, none made up, none moved.
void CheckFormFields(const TFormFields& fields, const std::uint8_t* body, std::size_t length)
{
    std::string joined, expected;
    for (const std::string_view field : fields) {
        Require(field.find_first_of("&\r\n") == std::string_view::npos, "a form field holds a separator");
        joined += field;
    }
    for (std::size_t at = 0; at < length; ++at) {
        if (body[at] != '&' && body[at] != '\r' && body[at] != '\n')
            expected += static_cast<char>(body[at]);
    }
    Require(joined == expected, "the form fields are not the body's bytes");
}

// What a successful read must have taken and kept, said through the input's
// lines: every header entry is a line of the input, in order, and the reader
// consumed the head plus the body it read, not a byte more or less.
void CheckRead(const TSession& session, const std::uint8_t* data, std::size_t size, std::size_t consumed)
{
    const auto lines = InputLines(data, size);
    Require(session.HeaderData.size() >= 3, "a read request has no request line");
    CheckRequestLine(session.HeaderData, lines[0].Text);
    const std::size_t headerLines = session.HeaderData.size() - 3;
    Require(headerLines <= static_cast<std::size_t>(MaxHeaderLines), "more header lines than are read");
    auto entry = std::next(session.HeaderData.begin(), 3);
    for (std::size_t line = 1; line <= headerLines; ++line)
        Require(*entry++ == lines[line].Text, "a header entry is not the input's next line");
    const auto headEnd = HeadEnd(lines, headerLines);
    Require(headEnd.has_value(), "the head ended before an empty line");
    const std::int32_t length = TextToInteger(session.GetHeader(u"content-length"));
    const std::size_t bodyLength = IsPost(session.HeaderData) && length > 0 ? static_cast<std::size_t>(length) : 0;
    Require(consumed == *headEnd + bodyLength, "the reader took more or fewer bytes than the head and body");
    CheckFormFields(session.PostData, data + *headEnd, bodyLength);
}

// A read that fails has a reason in the input: nothing to read, an empty
// first line, a line or head over its bound, or a form body too long or cut
// short. An ordinary request is never refused.
void CheckRefusal(const TSession& session, const std::uint8_t* data, std::size_t size)
{
    const auto lines = InputLines(data, size);
    if (size == 0 || lines[0].Text.empty())
        return;
    const std::size_t headLines = std::min(lines.size(), static_cast<std::size_t>(MaxHeaderLines) + 2);
    for (std::size_t line = 0; line < headLines; ++line) {
        if (lines[line].Text.size() > MaxLineLength || lines[line].End >= MaxHeadLength)
            return;
        if (line > 0 && lines[line].Text.empty())
            break;
    }
    Require(session.HeaderData.size() >= 3 && IsPost(session.HeaderData), "an ordinary request was refused");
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

void CheckSession(const TSession& session, std::int32_t result, const std::uint8_t* data, std::size_t size,
                  std::size_t consumed)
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
    if (result == 1)
        CheckRead(session, data, size, consumed);
    else
        CheckRefusal(session, data, size);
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

        const std::size_t unread = TakeUnread(*session->Connection->Socket);
        CheckSession(*session, result, data, size, size - unread);
        session->Connection->Close();
    }
    Require(::fcntl(readerHandle, F_GETFD) == -1 && errno == EBADF, "the reader's socket outlived its connection");
    Require(LowestFreeDescriptor() == freeBefore, "an iteration left a descriptor open");
    return 0;
}
