#pragma once

#include <cstddef>
#include <string>

// A memory control group of its own for the server: below ours where memory
// is a cgroup v1 controller, else at the top of the unified (v2) hierarchy.
// Path stays empty, with Why, where this machine does not let us make one.
class TMemoryGroup {
public:
    explicit TMemoryGroup(std::size_t limitBytes);
    ~TMemoryGroup();
    TMemoryGroup(const TMemoryGroup&) = delete;
    TMemoryGroup& operator=(const TMemoryGroup&) = delete;

    // The most the group held (v1: memory.max_usage_in_bytes; v2: memory.peak where the kernel has it).
    long PeakKiB() const;

    std::string Path;
    std::string Why;

private:
    void Make(const std::string& path, const char* limitFile, std::size_t limitBytes);
};
