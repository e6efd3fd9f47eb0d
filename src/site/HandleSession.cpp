#include "site/HandleSession.h"

#include "http/TFile.h"
#include "http/TSession.h"
#include "http/TextRules.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

bool IsSeparator(char16_t code)
{
    return code == u'/' || code == u'\\';
}

// True when the path, with backslashes counted as slashes, has a ".." segment,
// or a segment the file system would take for something other than a file of
// that name (on Windows a device such as "nul.txt", a stream, or a name that
// it strips to another).
bool HasUnsafeSegment(const TText& path)
{
    std::size_t segmentStart = 0;
    for (std::size_t position = 0; position <= path.size(); ++position) {
        if (position == path.size() || IsSeparator(path[position])) {
            const auto segment = std::u16string_view(path).substr(segmentStart, position - segmentStart);
            if (segment == u".." || !TFile::IsOrdinaryName(segment))
                return true;
            segmentStart = position + 1;
        }
    }
    return false;
}

// Only a target that starts with a separator and has no unsafe segment names
// something inside the folder "data"; any other ("GET .bak" would be the file
// "data.bak", "GET -old/x" the folder "data-old") is answered as a missing file.
bool StaysInsideData(const TText& target, const TText& path)
{
    return !target.empty() && IsSeparator(target.front()) && !HasUnsafeSegment(path);
}

void AnswerGet(TSession& session)
{
    TText target = session.GetHeader(u"URL");
    if (TextEquals(target, u"/"))
        target = u"/index.html";
    // Nothing else is done to the target: no decoding, no query removal.
    const TText path = u"data" + target;
    if (StaysInsideData(target, path) && TFile::Type(path) == TFile::Regular)
        session.SendFile(path);
    else
        TSession::LogFileNotFound(path);
}

// The most escaped bytes of a form value held at once on their way to the
// client: a name of a mebibyte of "<" would otherwise be held as four.
constexpr std::size_t GreetingPieceBytes = 4096;

// The three characters that would let a form value open a tag or an entity
// in the greeting page; anything else is left as the client sent it.
std::string_view EscapedHtml(char byte)
{
    switch (byte) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return {};
    }
}

// Sends the value escaped, in pieces of at most GreetingPieceBytes.
void SendEscaped(TSession& session, std::string_view value)
{
    std::string piece;
    piece.reserve(GreetingPieceBytes);
    for (const char byte : value) {
        const std::string_view escaped = EscapedHtml(byte);
        if (piece.size() + std::max<std::size_t>(escaped.size(), 1) > GreetingPieceBytes) {
            session.SendLinePiece(piece);
            piece.clear();
        }
        if (escaped.empty())
            piece += byte;
        else
            piece += escaped;
    }
    session.SendLinePiece(piece);
}

void AnswerPost(TSession& session)
{
    session.SendLine(u"<html><head><title>Post Test</title></head><body><center>");
    // Not decoded ("+" and "%20" stay), but escaped: a name holding markup
    // would otherwise run as script in this site's pages, sent from any other
    // site's form. The client's bytes go back as they came, one byte each.
    session.SendLinePiece("<h2>Hej '");
    SendEscaped(session, session.PostBytes(u"name"));
    session.SendLinePiece("'!</h2>");
    session.EndLine();
    session.SendLine(u"</center></body></html>");
}

} // namespace

std::int32_t HandleSession(TSession& session)
{
    const TText method = LowerCase(session.GetHeader(u"method"));
    if (TextEquals(method, u"get"))
        AnswerGet(session);
    else if (TextEquals(method, u"post"))
        AnswerPost(session);
    return 0;
}
