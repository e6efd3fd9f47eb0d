#pragma once

#include "app/Text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The system calls behind TFile, as one table of function pointers, in the
// same terms on both platforms: the rules around them (which paths are never
// asked for, what a short or interrupted read means) are written once, in
// TFile.cpp, and each platform's file (posix/ or windows/TFileCalls.cpp) holds
// only the calls themselves. The table in use is the system's own, except
// while a test has put a fake file layer below TFile, to see which paths the
// floors above let through to the file system. Included by TFile.cpp, the
// platforms' tables and tests only.
struct TFileCalls {
    static constexpr std::intptr_t NoHandle = -1;

    // What TFile::IsOrdinaryName answers.
    bool (*IsOrdinaryName)(std::u16string_view segment);
    // TFile::Missing, Regular or Folder for what is at the path, following
    // symbolic links; never given a path holding a NUL.
    std::int32_t (*Type)(const TText& path);
    // Opens the regular file at the path for reading (nothing else: not a
    // FIFO, device or folder), without blocking: its handle and its length
    // then, or NoHandle. Never given a path holding a NUL.
    std::intptr_t (*Open)(const TText& path, std::int64_t& length);
    // One read: the count read, 0 at the end, -1 on failure, with interrupted
    // set when a signal came first.
    std::ptrdiff_t (*Read)(std::intptr_t handle, void* buffer, std::size_t size, bool& interrupted);
    void (*Close)(std::intptr_t handle);

    // The platform's own calls.
    static const TFileCalls System;

    // Written only by tests, while no other thread uses files; the server
    // never changes it.
    static const TFileCalls* InUse;
};
