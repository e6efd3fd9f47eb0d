#include "http/TSession.h"

#include "app/TApp.h"
#include "app/TMemoryBudget.h"
#include "app/TStreamFailure.h"
#include "http/TFile.h"
#include "http/TextRules.h"
#include "server/TConnection.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t CopyChunkSize = 4096;

// What a header entry costs besides its characters: the list node, the
// string's own fields and the allocator's bookkeeping.
constexpr std::size_t HeaderEntryOverhead = 64;

// A form body is charged to the memory budget in steps of this many bytes, as
// it arrives: a client must send the bytes before they count.
constexpr std::int32_t BodyChargeStep = 16 * 1024;

// Form bodies, which cost a client little to send, leave this part of the
// budget to heads and log lines, so that ordinary requests are still read and
// logged while bodies fill the rest. A body's first bytes, within a small
// request's cost, may use it (see TMemoryBudget::SmallRequestCost).
std::size_t RoomLeftByBodies()
{
    return TMemoryBudget::Limit() / 8;
}

// The first three parts of the request line split at single spaces. A line
// with fewer parts leaves the missing ones empty: the request is still served
// when its method and target are there.
std::array<TText, 3> SplitRequestLine(const TText& line)
{
    std::array<TText, 3> parts;
    std::size_t start = 0;
    for (TText& part : parts) {
        const std::size_t space = line.find(u' ', start);
        part = line.substr(start, space == TText::npos ? TText::npos : space - start);
        if (space == TText::npos)
            break;
        start = space + 1;
    }
    return parts;
}

enum class TCopy { Whole, FileCutShort, ClientGone };

// Sends the whole file in chunks of CopyChunkSize; the copy stops early when
// the file was cut short while we sent it, or the client went away (what was
// sent stays sent, nothing is logged). Never raises.
TCopy CopyToClient(std::unique_ptr<TFile> file, TSocketStream& stream)
{
    std::array<char, CopyChunkSize> buffer;
    try {
        for (std::int64_t left = file->Length(); left > 0;) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, CopyChunkSize));
            if (!file->ReadExactly(buffer.data(), chunk))
                return TCopy::FileCutShort;
            left -= static_cast<std::int64_t>(chunk);
            // Every chunk but the last says more follows, so the system packs
            // the file into full packets rather than one small one per chunk.
            stream.WriteBuffer(buffer.data(), chunk, left > 0);
        }
        return TCopy::Whole;
    } catch (const TStreamWriteFailure&) {
        return TCopy::ClientGone;
    }
}

} // namespace

std::shared_ptr<TSession> TSession::Create()
{
    return std::make_shared<TSession>();
}

std::int32_t TSession::ReadIncData()
{
    if (ReadHeader() == 0)
        return 0;
    if (TextEqualsLowered(GetHeader(u"method"), u"post"))
        return ReadPost() != 0 ? 1 : 0;
    return 1;
}

std::int32_t TSession::ReadHeader()
{
    try {
        if (Connection->Socket->ConnectedCheck() == 0)
            return 0;
        std::size_t headBytesLeft = MaxHeadLength;
        if (ReadRequestLine(headBytesLeft) == 0)
            return 0;
        // The empty line that ends the header, and any line after the hundredth, stay unread.
        for (int count = 0; count < MaxHeaderLines; ++count) {
            TText line = Connection->Stream->ReadLine(headBytesLeft);
            if (line.empty())
                break;
            AddHeaderEntry(std::move(line));
        }
        return 1;
    } catch (const TStreamReadFailure&) {
        return 0;
    }
}

std::int32_t TSession::ReadRequestLine(std::size_t& headBytesLeft)
{
    // An empty first line ends the exchange; it is not skipped.
    const TText line = Connection->Stream->ReadLine(headBytesLeft);
    if (line.empty())
        return 0;
    const auto parts = SplitRequestLine(line);
    AddHeaderEntry(u"Method: " + parts[0]);
    AddHeaderEntry(u"URL: " + parts[1]);
    AddHeaderEntry(u"Version: " + parts[2]);
    return 1;
}

void TSession::AddHeaderEntry(TText entry)
{
    const std::size_t cost = entry.size() * sizeof(char16_t) + HeaderEntryOverhead;
    RequestMemory.Add(cost, TMemoryBudget::LeaveFreeAt(RequestMemory.Held() + cost,
                                                       TMemoryBudget::RoomKeptForSmallRequests()));
    HeaderData.push_back(std::move(entry));
}

std::int32_t TSession::ReadPost()
{
    try {
        const std::int32_t length = TextToInteger(GetHeader(u"content-length"));
        if (length > MaxFormBodyLength)
            return 0;
        if (length > 0)
            PostData.Reserve(static_cast<std::size_t>(length));
        for (std::int32_t count = 0; count < length; ++count) {
            if (count % BodyChargeStep == 0) {
                const auto step = static_cast<std::size_t>(std::min(BodyChargeStep, length - count));
                RequestMemory.Add(step, TMemoryBudget::LeaveFreeAt(RequestMemory.Held() + step, RoomLeftByBodies()));
            }
            const std::uint8_t byte = Connection->Stream->ReadByte();
            if (byte == '\n' || byte == '\r' || byte == '&')
                PostData.EndField();
            else
                PostData.AddByte(byte);
        }
        PostData.EndField();
        return 1;
    } catch (const TStreamReadFailure&) {
        // The field being gathered is dropped; complete ones stay.
        PostData.DropOpenField();
        return 0;
    }
}

TText TSession::GetHeader(const TText& name) const
{
    for (const TText& entry : HeaderData) {
        const std::size_t space = entry.find(u' ');
        if (space == TText::npos) {
            if (name.empty())
                return entry;
            continue;
        }
        // The key drops the character before the space, whatever it is.
        const std::size_t keyLength = space >= 1 ? space - 1 : 0;
        if (TextEqualsLowered(std::u16string_view(entry).substr(0, keyLength), name))
            return entry.substr(space + 1);
    }
    return TText();
}

TText TSession::GetPost(const TText& name) const
{
    return TextFromBytes(PostBytes(name));
}

std::string_view TSession::PostBytes(const TText& name) const
{
    for (const std::string_view field : PostData) {
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos && TextEqualsLowered(field.substr(0, equals), name))
            return field.substr(equals + 1);
    }
    return {};
}

std::int32_t TSession::SendFile(const TText& path)
{
    auto file = TFile::Open(path);
    if (!file) {
        // Removed or locked since the handler saw it: answer as for a missing file.
        LogFileNotFound(path);
        return 0;
    }
    // The copy takes the file, so that it is closed before a close of the
    // connection, which may wait out its drain.
    const TCopy copy = CopyToClient(std::move(file), *Connection->Stream);
    // An answer has no length, so an orderly close after a short file would
    // tell the client it has it all: the reset tells it the answer is broken.
    if (copy == TCopy::FileCutShort)
        Connection->Socket->Abort();
    if (copy != TCopy::Whole)
        Connection->Close();
    return 0;
}

void TSession::LogFileNotFound(const TText& path)
{
    TApp::Log(u"File not found '" + TApp::Excerpt(path) + u"'.", LogProgress);
}

std::int32_t TSession::SendLine(const TText& text)
{
    Connection->Stream->WriteLine(text);
    return 0;
}

void TSession::SendLinePiece(std::string_view bytes)
{
    // More follows: the line's end at least.
    SendPieceOfLine(bytes, true);
}

void TSession::EndLine()
{
    SendPieceOfLine("\r\n", false);
    LineCut = false;
}

void TSession::SendPieceOfLine(std::string_view bytes, bool moreFollows)
{
    if (LineCut || bytes.empty())
        return;
    try {
        Connection->Stream->WriteBuffer(bytes.data(), bytes.size(), moreFollows);
    } catch (const TStreamWriteFailure&) {
        LineCut = true;
    }
}
