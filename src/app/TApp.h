#pragma once

#include "app/Text.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// What a log line reports. Levels are bits: a line prints when its level is
// LogAlways or shares a bit with LogMask.
inline constexpr std::int32_t LogAlways = 0;   // the banner
inline constexpr std::int32_t LogProgress = 1; // a socket step that worked, a file not found
inline constexpr std::int32_t LogFailure = 2;  // a socket step that failed
inline constexpr std::int32_t LogThreads = 4;  // a connection thread started or removed

// Process-wide log mask: progress only, so failed socket steps and thread
// counts stay silent. Fixed for the life of the process.
inline constexpr std::int32_t LogMask = LogProgress;

// The longest one log line waits for standard output to take it. A line not
// taken by then is dropped and counted, so that a slow or stopped reader of
// our output holds no client and piles up no threads.
inline constexpr int LogWaitMs = 1'000;

// The most bytes of log text that a piece of client text (a request target)
// may take in a line; the rest is cut with a mark (see Excerpt). Lines then
// stay well under a pipe's atomic write (4096 bytes) and go out whole.
inline constexpr std::size_t MaxLoggedTextBytes = 1024;

class TApp {
public:
    TApp() = delete;

    // Prints the message as one line on standard output when the level passes
    // LogMask. Returns 0. Raises the stream-write failure when standard output
    // fails. Safe on any thread, and takes no lock: each line goes out in one
    // write, whole, without bytes of another line inside it. A line that
    // standard output does not take within LogWaitMs, or that the memory
    // budget has no room for, is dropped; the next line written is followed
    // by "Log: N lines dropped while standard output was not taking them."
    // A message that quotes client text must cap it with Excerpt.
    static std::int32_t Log(const TText& message, std::int32_t level);

    // The text as it goes into a log line, cut once it would take more than
    // MaxLoggedTextBytes bytes there (escapes and UTF-8 count as written), and
    // then marked "[... N more characters]". Text within the bound is returned
    // as it is.
    static TText Excerpt(const TText& text);

    // LogAlways always prints; any other level prints when it shares a bit with LogMask.
    static bool LogPasses(std::int32_t level);

    // The exact bytes of one log line: the message as UTF-8, then CR LF. Each
    // control character (below 0x20, 0x7F, 0x80 to 0x9F) is written as \x and
    // two uppercase hexadecimal digits, so that no text a client sent can move
    // the cursor or rewrite a line on the operator's terminal.
    static std::string FormatLine(const TText& message);

    // Runs body; a failure that escapes it ends the process as every uncaught
    // failure does (see Die). Every thread body and main() go through here.
    template <class TBody>
    static void RunGuarded(TBody&& body) noexcept
    {
        try {
            body();
        } catch (const std::exception& failure) {
            Die(failure.what());
        } catch (...) {
            Die("Unknown failure");
        }
    }

    // Writes text to standard error with no line end, flushes it, and ends the
    // whole process with exit status 255. Other threads end with it.
    [[noreturn]] static void Die(const char* text) noexcept;
};
