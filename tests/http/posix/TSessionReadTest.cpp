// Request reading over a real socket pair: the request line, the header lines,
// the form body, and what each leaves unread in the socket.

#include "http/TSession.h"
#include "server/TConnection.h"
#include "support/FormFieldList.h"
#include "support/TStreamPair.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Creates a new session that reads from the pair's server socket through a TConnection. Each test
// feeds the client end only after this.
std::shared_ptr<TSession> SessionOn(const TStreamPair& pair)
{
    auto session = TSession::Create();
    session->Connection = TConnection::Create(pair.Socket);
    return session;
}

// Result is 1 when a request was read and will be served, and 0 when the exchange ends, as the
// rows show. HeaderData holds the three request-line entries first, then each header line as
// received. Unread is whatever is still in the socket afterwards, which shows exactly where the
// reader stopped.
struct TReadCase {
    const char* Name;
    std::string Request; // sent whole, then the client ends its sending
    std::int32_t Result; // of ReadIncData
    std::list<TText> HeaderData;
    std::list<TText> PostData;
    std::string Unread; // still in the socket afterwards
};

// A row for "<method> / HTTP/1.0", one header line and a body, the shape of
// most body rows: each shows only the method, the line, the body and what
// they give.
TReadCase BodyRow(const char* name, const std::string& method, const std::string& headerLine,
                  const std::string& body, std::int32_t result, std::list<TText> postData, std::string unread)
{
    // The request line uses single spaces, then come the one header line, the empty line and the
    // body. The expected entries are the request line's three parts and the header line unchanged.
    return {name,
            method + " / HTTP/1.0\r\n" + headerLine + "\r\n\r\n" + body,
            result,
            {u"Method: " + TextFromBytes(method), u"URL: /", u"Version: HTTP/1.0", TextFromBytes(headerLine)},
            std::move(postData),
            std::move(unread)};
}

// Rules traced by the rows. The request line splits at each single space into at most three parts,
// so a doubled space gives an empty part. LF or NUL ends a line and CR is dropped wherever it
// stands. An empty first line gives 0 and is consumed. End of stream partway through the header
// still gives 1. A body is read only when the request-line method equals POST in any letter case.
// Its length comes from the Content-Length header through TextToInteger, so "$C" gives 12, and a
// length of 0 or below reads nothing.
const TReadCase ReadCases[] = {
    // The request line and how it splits.
    {"request line, two header lines, empty line",
     "GET /index.html HTTP/1.0\r\nHost: pellmoor\r\nAccept: */*\r\n\r\n", 1,
     {u"Method: GET", u"URL: /index.html", u"Version: HTTP/1.0", u"Host: pellmoor", u"Accept: */*"}, {}, ""},
    {"two spaces after the method leave the URL empty", "GET  /a HTTP/1.0\r\n\r\n", 1,
     {u"Method: GET", u"URL: ", u"Version: /a"}, {}, ""},
    {"a leading space leaves the method empty", " GET /a HTTP/1.0\r\n\r\n", 1,
     {u"Method: ", u"URL: GET", u"Version: /a"}, {}, ""},
    {"parts after the third are ignored", "GET /a HTTP/1.0 extra more\r\n\r\n", 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0"}, {}, ""},
    {"a trailing space gives an empty third part", "GET /a \r\n\r\n", 1,
     {u"Method: GET", u"URL: /a", u"Version: "}, {}, ""},
    {"two parts: the version is empty and the request is served", "GET /index.html\r\n\r\n", 1,
     {u"Method: GET", u"URL: /index.html", u"Version: "}, {}, ""},
    {"one part", "GET\r\n\r\n", 1, {u"Method: GET", u"URL: ", u"Version: "}, {}, ""},
    {"a tab is an ordinary character", "GET\t/a HTTP/1.0\r\n\r\n", 1,
     {u"Method: GET\t/a", u"URL: HTTP/1.0", u"Version: "}, {}, ""},

    // Line ends.
    {"CR is dropped anywhere and LF alone ends a line", "GE\rT /a HTTP/1.0\nHo\rst: x\r\r\n\n", 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0", u"Host: x"}, {}, ""},
    {"NUL ends a line", "GET /a HTTP/1.0\0Host: x\0\0rest"s, 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0", u"Host: x"}, {}, "rest"},
    {"header lines are kept as received", "GET / HTTP/1.0\r\n  Odd:line\t \r\nno-colon\r\n\r\n", 1,
     {u"Method: GET", u"URL: /", u"Version: HTTP/1.0", u"  Odd:line\t ", u"no-colon"}, {}, ""},
    {"reading stops at the empty line", "GET / HTTP/1.0\r\nHost: x\r\n\r\nAccept: y\r\n", 1,
     {u"Method: GET", u"URL: /", u"Version: HTTP/1.0", u"Host: x"}, {}, "Accept: y\r\n"},

    // Requests that end early.
    {"an empty first line ends the exchange and is not skipped", "\r\nGET / HTTP/1.0\r\n\r\n", 0, {}, {},
     "GET / HTTP/1.0\r\n\r\n"},
    {"client gone before sending anything", "", 0, {}, {}, ""},
    {"cut off after the request line", "GET /a HTTP/1.0\r\n", 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0"}, {}, ""},
    {"cut off before the first line end", "GET /a HTTP/1.0", 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0"}, {}, ""},
    {"cut off inside a header line", "GET /a HTTP/1.0\r\nHost: x", 1,
     {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0", u"Host: x"}, {}, ""},

    // Which methods read a body.
    BodyRow("GET with an announced body reads none", "GET", "Content-Length: 6", "name=a", 1, {}, "name=a"),
    BodyRow("a method that only starts with POST reads none", "POSTS", "Content-Length: 6", "name=a", 1, {},
            "name=a"),
    BodyRow("POST reads the body", "POST", "Content-Length: 6", "name=a", 1, {u"name=a"}, ""),
    BodyRow("post in small letters reads the body", "post", "Content-Length: 6", "name=a", 1, {u"name=a"}, ""),
    BodyRow("PoSt reads the body", "PoSt", "Content-Length: 6", "name=a", 1, {u"name=a"}, ""),
    {"a client-sent Method line does not make a GET read a body",
     "GET / HTTP/1.0\r\nMethod: POST\r\nContent-Length: 6\r\n\r\nname=a", 1,
     {u"Method: GET", u"URL: /", u"Version: HTTP/1.0", u"Method: POST", u"Content-Length: 6"}, {}, "name=a"},

    // How the body splits into fields.
    BodyRow("CR, LF and & end fields; empty fields are dropped", "POST", "Content-Length: 15", "name=a&&age=3\r\n",
            1, {u"name=a", u"age=3"}, ""),
    BodyRow("a body of separators only gives no field", "POST", "Content-Length: 4", "&\r\n&", 1, {}, ""),
    BodyRow("nothing is decoded and NUL is an ordinary body byte", "POST", "Content-Length: 15",
            "a=%41+b&\xE9=\xFF&n\0l"s, 1, {u"a=%41+b", u"\u00E9=\u00FF", u"n\0l"s}, ""),

    // How much of the body is read.
    BodyRow("bytes after the announced length stay unread", "POST", "Content-Length: 6", "name=abc&x=1", 1,
            {u"name=a"}, "bc&x=1"),
    BodyRow("a body shorter than announced fails and drops the partial field", "POST", "Content-Length: 20",
            "name=a&age", 0, {u"name=a"}, ""),
    BodyRow("length 0 reads none", "POST", "Content-Length: 0", "name=a", 1, {}, "name=a"),
    BodyRow("a negative length reads none", "POST", "Content-Length: -5", "name=a", 1, {}, "name=a"),
    BodyRow("a length that wraps to -1 reads none", "POST", "Content-Length: 4294967295", "name=a", 1, {}, "name=a"),
    BodyRow("no length reads none", "POST", "Host: x", "name=a", 1, {}, "name=a"),
    BodyRow("two spaces after the colon still give the length", "POST", "Content-Length:  6", "name=a!", 1,
            {u"name=a"}, "!"),
    BodyRow("a space before the colon hides the length", "POST", "Content-Length : 6", "name=a", 1, {}, "name=a"),
    BodyRow("a hexadecimal length", "POST", "Content-Length: $C", "name=a&age=3!", 1, {u"name=a", u"age=3"}, "!"),
    {"the first of two lengths wins", "POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 6\r\n\r\nname=a", 1,
     {u"Method: POST", u"URL: /", u"Version: HTTP/1.0", u"Content-Length: 2", u"Content-Length: 6"}, {u"na"},
     "me=a"},
    BodyRow("a length over the bound is refused without reading", "POST", "Content-Length: 1048577", "name=a", 0, {},
            "name=a"),
};

// Unread reveals how far each read went. In the shorter-body row, 20 bytes are announced but
// "name=a&age" ends the stream, so the result is 0, "name=a" is kept and the unfinished "age" is
// dropped. When two lengths are given, the first, 2, reads "na" and leaves "me=a".
TEST(TSessionRead, RequestBytesGiveEntriesFieldsAndLeaveTheRestUnread)
{
    for (const TReadCase& test : ReadCases) {
        SCOPED_TRACE(test.Name);
        TStreamPair pair;
        const auto session = SessionOn(pair);
        pair.Feed(test.Request);
        pair.WaitFed();
        EXPECT_EQ(session->ReadIncData(), test.Result);
        EXPECT_EQ(session->HeaderData, test.HeaderData);
        EXPECT_EQ(FormFieldList(session->PostData), test.PostData);
        EXPECT_EQ(pair.Unread(), test.Unread);
    }
}

// The client end is fully closed before any read. ReadHeader returns 0 with no entries, and the
// reader closes the server socket too.
TEST(TSessionRead, ClientGoneBeforeAnythingClosesTheSocket)
{
    TStreamPair pair;
    const auto session = SessionOn(pair);
    pair.ClosePeer();
    EXPECT_EQ(session->ReadHeader(), 0);
    EXPECT_TRUE(session->HeaderData.empty());
    EXPECT_FALSE(pair.Socket->IsOpen());
}

// "X-Fill-<number>: v" lines, numbered from first to last.
std::string FillLines(int first, int last)
{
    // Each line is "X-Fill-<n>: v" followed by CR LF, so the rows can tell which numbered line was
    // the last one kept.
    std::string lines;
    for (int number = first; number <= last; ++number)
        lines += "X-Fill-" + std::to_string(number) + ": v\r\n";
    return lines;
}

// Content-Length plus X-Fill-2 to X-Fill-100 make the hundred header lines, which fills HeaderData
// to 3 + MaxHeaderLines entries. The header read stops there without reading further. The body
// read then takes the 23 bytes of rest (13 + 4 + 6) and splits them at CR, LF and & into two
// fields.
TEST(TSessionRead, AfterTheHundredthHeaderLineTheBodyStartsWhereTheHeaderStopped)
{
    // Content-Length is the first of 101 header lines; the 101st, the empty
    // line and the form are what the body read finds.
    const std::string rest = "X-Fill-101: v\r\n\r\nname=a";
    TStreamPair pair;
    const auto session = SessionOn(pair);
    pair.Feed("POST /form HTTP/1.0\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n" + FillLines(2, 100)
              + rest + "!");
    EXPECT_EQ(session->ReadIncData(), 1);
    ASSERT_EQ(session->HeaderData.size(), 3u + MaxHeaderLines);
    EXPECT_EQ(session->HeaderData.back(), u"X-Fill-100: v");
    // The 101st line went into the body, not into HeaderData, so no header of that name is found.
    EXPECT_EQ(session->GetHeader(u"x-fill-101"), u"");
    EXPECT_EQ(FormFieldList(session->PostData), (std::list<TText>{u"X-Fill-101: v", u"name=a"}));
    EXPECT_EQ(session->GetPost(u"name"), u"a");
    // The sender is waited for only after the read, and "!", the byte past the announced length,
    // must still be there.
    pair.WaitFed();
    EXPECT_EQ(pair.Unread(), "!");
}

// The 8 announced bytes are CR LF (2 bytes, which give no field) and "name=a" (6 bytes). So the
// form holds one field and "!" stays unread.
TEST(TSessionRead, AfterExactlyAHundredHeaderLinesTheEmptyLineStaysForTheBody)
{
    // The empty line is not read once the hundredth line is in, so the body
    // read starts with its CR LF (two separators) and then finds the form.
    TStreamPair pair;
    const auto session = SessionOn(pair);
    pair.Feed("POST /form HTTP/1.0\r\nContent-Length: 8\r\n" + FillLines(2, 100) + "\r\nname=a!");
    EXPECT_EQ(session->ReadIncData(), 1);
    EXPECT_EQ(session->HeaderData.size(), 3u + MaxHeaderLines);
    EXPECT_EQ(FormFieldList(session->PostData), std::list<TText>{u"name=a"});
    pair.WaitFed();
    EXPECT_EQ(pair.Unread(), "!");
}

// A head of exactly the given length on the wire, its last header line
// padded to fit: the request line, "Host: x", "X-Long: aaa...", the empty line.
std::string HeadOfLength(std::size_t length)
{
    const std::string start = "GET / HTTP/1.0\r\nHost: x\r\nX-Long: ";
    const std::string end = "\r\n\r\n";
    // The start is 33 bytes and the end 4, so the length must be at least 37. The padding fills
    // exactly the gap between them.
    return start + std::string(length - start.size() - end.size(), 'a') + end;
}

// The rows expect 1 only while the head, counted byte by byte from the request line through the
// empty line's LF, stays within MaxHeadLength. Past it the result is 0, and the entries already
// complete are kept.
TEST(TSessionRead, AHeadOverTheBoundFailsTheRequestAndKeepsWhatWasRead)
{
    struct TCase {
        const char* Name;
        std::string Request;
        std::int32_t Result;
        std::size_t Entries;
    };
    // Every byte of the head counts, CRs and line ends included.
    const std::string requestLine = "GET / HTTP/1.0\r\n";
    const std::string padLine = "X-Pad: " + std::string(700, 'v') + "\r\n";
    std::string padLines;
    for (int line = 0; line < MaxHeaderLines; ++line)
        padLines += padLine;
    // Each pad line is 7 + 700 + 2 = 709 bytes. Integer division counts the whole lines that fit
    // after the 16-byte request line; the line that crosses the bound is not kept.
    const std::size_t padLinesThatFit = (MaxHeadLength - requestLine.size()) / padLine.size();
    const TCase cases[] = {
        {"head of exactly the bound", HeadOfLength(MaxHeadLength), 1, 5},
        {"head one byte over: the last LF is the byte too many", HeadOfLength(MaxHeadLength + 1), 0, 5},
        {"CRs count too", requestLine + std::string(MaxHeadLength, '\r') + "\n", 0, 3},
        {"a hundred lines that together pass the bound", requestLine + padLines + "\r\n", 0, 3 + padLinesThatFit},
        {"request line over the bound", "GET /" + std::string(MaxHeadLength, 'a') + " HTTP/1.0\r\n\r\n", 0, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TStreamPair pair;
        const auto session = SessionOn(pair);
        pair.Feed(test.Request);
        EXPECT_EQ(session->ReadIncData(), test.Result);
        EXPECT_EQ(session->HeaderData.size(), test.Entries);
    }
}

TEST(TSessionRead, ABodyOfExactlyTheBoundIsRead)
{
    // "big=" plus MaxFormBodyLength − 4 'x' bytes makes a body of exactly the bound, one field
    // long.
    const std::string body = "big=" + std::string(MaxFormBodyLength - 4, 'x');
    TStreamPair pair;
    const auto session = SessionOn(pair);
    pair.Feed("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(MaxFormBodyLength) + "\r\n\r\n" + body + "!");
    EXPECT_EQ(session->ReadIncData(), 1);
    const auto fields = FormFieldList(session->PostData);
    ASSERT_EQ(fields.size(), 1u);
    // Compared without printing: a failure message of a mebibyte helps nobody.
    EXPECT_TRUE(fields.front() == TextFromBytes(body));
    // The body of a mebibyte can exceed what the socket buffers hold, so the sender can finish
    // only after ReadIncData has drained it. "!" left over shows the read stopped at the length.
    pair.WaitFed();
    EXPECT_EQ(pair.Unread(), "!");
}

TEST(TSessionRead, ARequestSplitAtEveryPositionReadsTheSame)
{
    const std::string request = "POST /form HTTP/1.1\r\nHost: pellmoor\r\nContent-Length: 15\r\n\r\nname=Ann&age=42";
    const std::list<TText> headerData = {u"Method: POST", u"URL: /form", u"Version: HTTP/1.1", u"Host: pellmoor",
                                         u"Content-Length: 15"};
    const std::list<TText> postData = {u"name=Ann", u"age=42"};

    // One set per single cut position, plus one set that cuts between every pair of bytes, so the
    // reader must join pieces at every place in the request line, the header and the body.
    std::vector<std::vector<std::size_t>> cutSets;
    std::vector<std::size_t> everyByte;
    // Cuts run from 1 to size − 1, so no piece sent is empty, and each set has at least one cut
    // for cuts.front() below.
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        cutSets.push_back({cut});
        everyByte.push_back(cut);
    }
    cutSets.push_back(everyByte);

    for (const auto& cuts : cutSets) {
        SCOPED_TRACE("first cut at " + std::to_string(cuts.front()) + ", " + std::to_string(cuts.size()) + " cuts");
        TStreamPair pair;
        const auto session = SessionOn(pair);
        pair.Feed(request, true, cuts);
        // Every split must give the same result, entries and fields as the request sent whole.
        EXPECT_EQ(session->ReadIncData(), 1);
        EXPECT_EQ(session->HeaderData, headerData);
        EXPECT_EQ(FormFieldList(session->PostData), postData);
    }
}

} // namespace
