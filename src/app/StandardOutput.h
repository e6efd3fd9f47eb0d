#pragma once

#include <cstddef>
#include <string_view>

// The calls that write the console log to standard output. A log line must
// never hold its thread for long, whatever reads our output (a pipe, a
// terminal, the journal's socket, a file) and however slowly, so every write
// here is bounded in time.
namespace StandardOutput {

// Writes the bytes as one line, waiting at most waitMs for standard output to
// take them. True when they were all written; false when the wait ran out
// first. To a pipe, bytes of at most PipeAtomicBytes go out whole or not at
// all and never mingle with another thread's line; a terminal or a socket that
// stops taking bytes half-way through may leave the line cut. Raises the
// stream-write failure when standard output fails. On Windows one thread
// makes every write, and a line handed to it in time counts as written: it
// goes out whole, before any other, once the reader reads again.
bool WriteLine(std::string_view bytes, int waitMs);

// The most a pipe takes from one write without mingling it with other writes.
inline constexpr std::size_t PipeAtomicBytes = 4096;

} // namespace StandardOutput
