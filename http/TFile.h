#pragma once

#include "app/Text.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A file opened read-only as raw bytes. Paths are the system's text: every
// backslash counts as a slash, relative paths resolve against the current
// directory, and each character is taken as a Unicode code point (so the
// character E9 names the file "é", stored as the UTF-8 bytes C3 A9).
class TFile {
public:
    enum : std::int32_t { Missing = 0, Regular = 1, Folder = 2 };

    // Missing for nothing at the path, anything but a regular file or a
    // folder, a failed query, or a path holding "<" or ">" (never asked for).
    // Follows symbolic links.
    static std::int32_t Type(const TText& path);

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

    TFile(int handle, std::int64_t length);

private:
    int Handle;
    std::int64_t LengthAtOpening;
};
