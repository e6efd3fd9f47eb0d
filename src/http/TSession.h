#pragma once

#include "app/TMemoryShare.h"
#include "app/Text.h"
#include "http/TFormFields.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

class TConnection;

// At most this many header lines follow the request line; the rest stay unread.
inline constexpr int MaxHeaderLines = 100;

// The request line and the header lines together may take at most this many
// bytes from the client, line ends included; a longer head makes the request
// unreadable, so a client cannot make us hold a hundred long lines.
inline constexpr std::size_t MaxHeadLength = 64 * 1024;

// A form body announced longer than this is not read: the request counts as
// unreadable, so a client cannot make us gather gigabytes.
inline constexpr std::int32_t MaxFormBodyLength = 1024 * 1024;

// One request and its answer on one connection. Belongs to its connection
// thread alone.
class TSession {
public:
    // "Method: ", "URL: " and "Version: " entries from the request line, then
    // the header lines as received. Never holds an empty text.
    std::list<TText> HeaderData;
    // The non-empty fields of a form body, raw, in arrival order.
    TFormFields PostData;
    std::shared_ptr<TConnection> Connection;
    // What HeaderData and PostData hold, out of the process's memory budget.
    TMemoryShare RequestMemory;

    static std::shared_ptr<TSession> Create();

    // 1 when the request was read and the handler may run, 0 otherwise.
    // ReadHeader and ReadPost raise TMemoryBudgetExceeded when the request
    // would pass the process's memory budget; the request is then dropped
    // unanswered, as when memory runs out.
    std::int32_t ReadIncData();
    // Reads the request line and up to MaxHeaderLines header lines, within
    // MaxHeadLength bytes. 1 or 0; catches the stream-read failure and answers 0.
    std::int32_t ReadHeader();
    // Reads the form body of exactly content-length bytes. 1 or 0; catches the
    // stream-read failure and answers 0.
    std::int32_t ReadPost();

    // The value of the first header entry whose key matches name in any
    // letter case; the empty text when none does. The key is the text before
    // the first space less its last character (the colon of a proper line).
    TText GetHeader(const TText& name) const;
    // The value after the first "=" of the first form field whose name
    // matches in any letter case; the empty text when none does.
    TText GetPost(const TText& name) const;
    // The same value as the bytes the client sent, without a copy: a view
    // into PostData, valid while PostData is left alone.
    std::string_view PostBytes(const TText& name) const;

    // Copies the file at path to the client in chunks of at most 4096 bytes.
    // Returns 0. When the client goes away or the file ends early, the copy
    // stops and the file and the connection are closed, the connection with a
    // reset when the file ended early; nothing escapes.
    std::int32_t SendFile(const TText& path);
    // Writes the text and CR LF; a failed write is neither reported nor retried. Returns 0.
    std::int32_t SendLine(const TText& text);
    // A line sent piece by piece, so that a long one is never held whole:
    // each piece goes out as it is given, and EndLine sends CR LF. Once a
    // send falls short, nothing more of the line goes out, its end included,
    // as with SendLine. Never raise.
    void SendLinePiece(std::string_view bytes);
    void EndLine();

    // Logs "File not found '<path>'." at LogProgress: the one line for a GET
    // that gets no file, whether the handler or SendFile finds it missing. A
    // long path is cut after its first KiB in the log (TApp::Excerpt).
    // Raises the stream-write failure when standard output refuses the line.
    static void LogFileNotFound(const TText& path);

private:
    // Set once a piece of the line being sent fell short; EndLine clears it.
    bool LineCut = false;

    std::int32_t ReadRequestLine(std::size_t& headBytesLeft);
    void SendPieceOfLine(std::string_view bytes, bool moreFollows);
    // Charges a header entry to RequestMemory, then appends it.
    void AddHeaderEntry(TText entry);
};
