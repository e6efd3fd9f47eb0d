#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>

// What /proc shows of the server; -1 where it could not be read.
struct TServerLoad {
    int Threads = -1;
    long ResidentKiB = -1;
    int Descriptors = -1;
};

// Threads and resident memory only: cheap enough to sample every few milliseconds.
TServerLoad StatusOf(pid_t pid);
// StatusOf and the open descriptors.
TServerLoad LoadOf(pid_t pid);
std::string Describe(const TServerLoad& load);

// Polls the server until done(load) holds; the last load seen either way.
std::pair<bool, TServerLoad> WaitForLoad(pid_t pid, const std::function<bool(const TServerLoad&)>& done,
                                         std::chrono::steady_clock::duration timeout);

// Polls the server's thread count until it reaches minimum; the last count seen either way.
std::pair<bool, int> WaitForThreads(pid_t pid, int minimum, std::chrono::steady_clock::duration timeout);
