#pragma once

#include <string_view>

// The names that Windows does not take as ordinary file names, kept as a pure
// rule so that it is the same, and tested, on every platform; only the
// Windows build refuses them. One segment is what lies between two
// separators ('/' or '\', never inside a segment). True for:
// - a reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, COM and
//   LPT with a superscript 1, 2 or 3, CONIN$, CONOUT$), in any ASCII letter
//   case, alone or before an extension ("nul.txt", "NUL .txt"): Windows opens
//   the device, whatever folder the name stands in;
// - a segment holding ':' (a data stream, "index.html::$DATA", or a drive);
// - a segment ending in a dot or a space, which Windows strips, so that
//   "secret.txt." would be a second name for "secret.txt".
// False for the empty segment and for "." alone, which names the same folder
// on every platform. Never fails.
bool IsWindowsTrapSegment(std::u16string_view segment);
