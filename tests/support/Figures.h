#pragma once

#include <chrono>
#include <string>

// The figures the stress scenarios print on the way (times, resident memory,
// the kernel's listen-queue counters): for reading, not for judging.

std::string Seconds(std::chrono::steady_clock::duration elapsed);
std::string MiBText(long kib);

// Printed for whoever reads the run, and kept in the XML report.
void Figure(const std::string& name, const std::string& value);

// The kernel's listen-queue overflows and SYN cookies in the network namespace
// of the calling thread, which is the server's while it runs.
std::string ListenQueueFigures();
