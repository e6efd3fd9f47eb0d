#pragma once

#include "app/Text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// A file opened read-only as raw bytes. Paths are the system's text: every
// backslash counts as a slash, relative paths resolve against the current
// directory, and each character is taken as a Unicode code point (so the
// character E9 names the file "é", stored on POSIX as the UTF-8 bytes C3 A9;
// Windows takes the 16-bit units as they are). The rules are written here and
// in TFile.cpp; the system's calls go through TFileCalls, whose table the
// build picks (posix/ or windows/TFileCalls.cpp).
class TFile {
public:
    enum : std::int32_t { Missing = 0, Regular = 1, Folder = 2 };

    // Missing for nothing at the path, anything but a regular file or a
    // folder, a failed query, or a path holding "<" or ">" (never asked for).
    // Follows symbolic links.
    static std::int32_t Type(const TText& path);

    // False for a path segment that the file system would not take as an
    // ordinary name, so that it could reach something other than a file of
    // that name: on Windows a device ("nul.txt"), a stream ("a::$DATA") or a
    // name it strips to another ("a.txt."); on POSIX no segment.
    static bool IsOrdinaryName(std::u16string_view segment);

    // nullptr when no regular file can be opened at the path (a FIFO, device or
    // folder is never opened for reading). Never blocks. Other readers are not kept out.
    static std::unique_ptr<TFile> Open(const TText& path);

    ~TFile();
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    // The length at the moment the file was opened.
    std::int64_t Length() const { return LengthAtOpening; }

    // Reads exactly size bytes, continuing short reads; false when a read
    // yields nothing first (the file ended early or failed).
    bool ReadExactly(void* buffer, std::size_t size);

    // Never fails; a second call does nothing.
    void Close();

    // Takes over the system's handle (a descriptor, or a Windows file handle),
    // which TFileCalls reads and closes.
    TFile(std::intptr_t handle, std::int64_t length);

private:
    static constexpr std::intptr_t NoHandle = -1;

    std::intptr_t Handle;
    std::int64_t LengthAtOpening;
};
