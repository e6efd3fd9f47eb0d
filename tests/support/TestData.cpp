/*
 * Builds the exact texts tests compare the program's output against, and seeded pseudo-random
 * payloads; the two helpers splice the caller's value into fixed text.
 */
#include "support/TestData.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace TestData {

const std::string Banner = "Pellmoor v1.1 -Multithreaded\r\n"
                           "Created by The Pellmoor Team (team@pellmoor.example)\r\n"
                           "\r\n";

// Banner must stay defined above this, since globals in one file are initialized in order of
// definition.
const std::string StartOutput = Banner + "Socket.Create() OK!\r\n"
                                         "Socket.Bind( 80 ) OK!\r\n"
                                         "Socket.Listen() OK!\r\n";

std::string Greeting(const std::string& name)
{
    return "<html><head><title>Post Test</title></head><body><center>\r\n"
           "<h2>Hej '" + name + "'!</h2>\r\n"
           "</center></body></html>\r\n";
}

std::string NotFound(const std::string& path)
{
    return "File not found '" + path + "'.\r\n";
}

std::string RandomBytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    // Each generator draw fills eight bytes; for size 10, the second draw copies only its first
    // two bytes.
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

} // namespace TestData
