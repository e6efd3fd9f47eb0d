#pragma once

#include <string_view>

// The calls that write the console log to standard output. A log line must
// never hold its thread for long, whatever reads our output (a pipe, a
// terminal, the journal's socket, a file) and however slowly, so a caller
// waits for a line only as long as it may. How lines go out is decided once,
// at start-up, so that nothing that fails later (a descriptor table that is
// full, a missing /proc, a task limit reached) can make a write block.
namespace StandardOutput {

// Starts the one thread that makes every write to standard output. Called
// once, at start-up, before any line. Never fails: where no thread can be
// started, every later line is dropped. A second call does nothing.
void Prepare();

// Writes the bytes as one line, waiting at most waitMs for it. True when the
// line was written, or was handed to the writing thread in time: such a line
// goes out whole, before any other, once the reader reads again (it counts as
// written even when its caller stopped waiting first). False when the writing
// thread was still busy with an earlier line at the deadline, or none could
// be started. Raises the stream-write failure when standard output fails
// while the caller waits. Lines never mingle, cut or whole.
bool WriteLine(std::string_view bytes, int waitMs);

// The bare call, one per platform: writes every byte to standard output as it
// is now, waiting as long as it takes. False when a write fails.
bool WriteWhole(std::string_view bytes);

} // namespace StandardOutput
