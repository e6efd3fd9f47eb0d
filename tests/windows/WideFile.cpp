// Makes a file through Windows' wide file API, for the end-to-end rows that
// hold the Windows build to names outside ASCII: the name comes as its UTF-16
// code units in hexadecimal, so that the file is named exactly by those
// units, whatever the command line's code page would have made of them.
//
//   wide_file.exe FOLDER UNITS TEXT
//   wide_file.exe Z:\tmp\site\data 00E9002E007400780074 "e acute"
//
// FOLDER is ASCII. The file must not exist yet; TEXT becomes its bytes.
// Exits 0 when the file was written whole.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: wide_file FOLDER UNITS TEXT\n", stderr);
        return 2;
    }
    std::wstring path;
    for (const char* letter = argv[1]; *letter; ++letter)
        path += static_cast<wchar_t>(static_cast<unsigned char>(*letter));
    path += L'\\';
    const std::string units = argv[2];
    if (units.empty() || units.size() % 4 != 0) {
        std::fputs("wide_file: UNITS is four hexadecimal digits per code unit\n", stderr);
        return 2;
    }
    for (std::size_t at = 0; at < units.size(); at += 4)
        path += static_cast<wchar_t>(std::strtoul(units.substr(at, 4).c_str(), nullptr, 16));

    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "wide_file: CreateFileW failed with error %lu\n", ::GetLastError());
        return 1;
    }
    const DWORD length = static_cast<DWORD>(std::strlen(argv[3]));
    DWORD written = 0;
    const bool whole = ::WriteFile(file, argv[3], length, &written, nullptr) && written == length;
    ::CloseHandle(file);
    return whole ? 0 : 1;
}
