/*
 * Formats times and sizes for reading, prints named figures to standard output and records them as
 * test properties. It also reads the kernel's TcpExt counters from /proc for the listen-queue
 * summary.
 */
#include "support/Figures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

std::string Seconds(std::chrono::steady_clock::duration elapsed)
{
    std::ostringstream text;
    // Fixed to two decimals, so 1.234 s elapsed prints as "1.23 s".
    text.precision(2);
    text << std::fixed << std::chrono::duration<double>(elapsed).count() << " s";
    return text.str();
}

std::string MiBText(long kib)
{
    std::ostringstream text;
    text.precision(1);
    // One decimal: kib 1536 gives "1.5 MiB".
    text << std::fixed << static_cast<double>(kib) / 1024.0 << " MiB";
    return text.str();
}

void Figure(const std::string& name, const std::string& value)
{
    std::cout << "[ figure   ] " << name << ": " << value << std::endl;
    ::testing::Test::RecordProperty(name, value);
}

namespace {

// A counter of the kernel's TCP statistics ("ListenOverflows", "SyncookiesSent")
// in the network namespace of the calling thread, which is the server's while
// it runs; -1 when it cannot be read.
long TcpCounter(const std::string& name)
{
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names, values;
    // The file holds pairs of lines, one of names and one of values under the same prefix. Reading
    // both lines together keeps each name aligned with its value.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        std::istringstream nameWords(names), valueWords(values);
        std::string key, value;
        nameWords >> key;
        valueWords >> value;
        if (key != "TcpExt:")
            continue;
        while (nameWords >> key && valueWords >> value) {
            if (key == name)
                return std::stol(value);
        }
    }
    // Also returned when the file cannot be opened, so an unreadable counter prints as -1.
    return -1;
}

} // namespace

std::string ListenQueueFigures()
{
    return std::to_string(TcpCounter("ListenOverflows")) + " listen-queue overflows, "
           + std::to_string(TcpCounter("SyncookiesSent")) + " SYN cookies sent";
}
