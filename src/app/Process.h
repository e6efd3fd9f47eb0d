#pragma once

// Readies the process before anything else runs, in the platform's own way
// (the build picks posix/Process.cpp or windows/Process.cpp).
namespace Process {

// The current directory becomes the executable's folder, so that relative
// paths, above all "data", resolve next to the executable whatever directory
// we were started from; where that cannot be done we stay where we are. Then
// standard output and the process's limits are made ready for serving.
void Prepare();

} // namespace Process
