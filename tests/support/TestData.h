#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the real program prints and sends, written once for every test that
// holds it to the byte, and the bytes tests serve. The Python and shell
// checks hold the same texts in tests/harness/expected.py; change both together.
namespace TestData {

// The three lines every start prints first.
extern const std::string Banner;
// The banner, then the three socket steps of a start that listens on port 80.
extern const std::string StartOutput;

// The page a POST gets for the form field name.
std::string Greeting(const std::string& name);

// The log line of a GET that finds no file at path.
std::string NotFound(const std::string& path);

// size bytes that differ for each seed and are the same for the same seed.
std::string RandomBytes(std::size_t size, std::uint64_t seed);

} // namespace TestData
