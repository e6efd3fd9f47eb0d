#include "http/TFile.h"

#include "http/TFileCalls.h"

// The rules around the file calls, the same on both platforms; the calls
// themselves are in the platform's table (TFileCalls).

namespace {

// A NUL would cut the name short in the system's call and name another file.
bool NoFileCanHave(const TText& path)
{
    return path.find(u'\0') != TText::npos;
}

} // namespace

bool TFile::IsOrdinaryName(std::u16string_view segment)
{
    return TFileCalls::InUse->IsOrdinaryName(segment);
}

std::int32_t TFile::Type(const TText& path)
{
    if (path.find_first_of(u"<>") != TText::npos || NoFileCanHave(path))
        return Missing;
    return TFileCalls::InUse->Type(path);
}

std::unique_ptr<TFile> TFile::Open(const TText& path)
{
    if (NoFileCanHave(path))
        return nullptr;
    std::int64_t length = 0;
    const std::intptr_t handle = TFileCalls::InUse->Open(path, length);
    if (handle == TFileCalls::NoHandle)
        return nullptr;
    return std::make_unique<TFile>(handle, length);
}

TFile::TFile(std::intptr_t handle, std::int64_t length) : Handle(handle), LengthAtOpening(length) {}

TFile::~TFile()
{
    Close();
}

bool TFile::ReadExactly(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        bool interrupted = false;
        const std::ptrdiff_t got = TFileCalls::InUse->Read(Handle, bytes + done, size - done, interrupted);
        if (got < 0 && interrupted)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void TFile::Close()
{
    if (Handle == NoHandle)
        return;
    TFileCalls::InUse->Close(Handle);
    Handle = NoHandle;
}

const TFileCalls* TFileCalls::InUse = &TFileCalls::System;
