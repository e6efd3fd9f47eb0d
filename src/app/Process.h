#pragma once

#include <string>

// Readies the process before anything else runs, in the platform's own way
// (the build picks posix/Process.cpp or windows/Process.cpp).
namespace Process {

// The current directory becomes the executable's folder, so that relative
// paths, above all "data", resolve next to the executable whatever directory
// we were started from; where that cannot be done we stay where we are. Then
// standard output and the process's limits are made ready for serving.
void Prepare();

// The folder of an executable's path: what comes before its last separator
// (any of separators). A root keeps its separator ("/", "\", "C:\"): "C:"
// alone would name the drive's current directory, not its root. Empty when
// the path has no separator. Never fails.
template <typename TChar>
std::basic_string<TChar> FolderOf(std::basic_string<TChar> path, const TChar* separators)
{
    const std::size_t separator = path.find_last_of(separators);
    if (separator == std::basic_string<TChar>::npos)
        return {};
    const bool root = separator == 0 || path[separator - 1] == TChar(':');
    path.resize(root ? separator + 1 : separator);
    return path;
}

} // namespace Process
