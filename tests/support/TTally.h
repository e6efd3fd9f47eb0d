#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

// Counts the outcomes of many clients on many threads and keeps the first
// failure's account.
struct TTally {
    std::atomic<int> Done{0};
    std::atomic<int> Failed{0};
    std::mutex Lock;
    std::string FirstFailure;

    // An empty failure is a success. Safe to call from any thread.
    void Note(int index, const std::string& failure);
};

// Runs client(index) for every index below count on threadCount threads, each
// taking the next index; indices not started by the deadline are left out
// (the tally's Done shows it).
void RunSpread(int count, int threadCount, std::chrono::steady_clock::time_point deadline, TTally& tally,
               const std::function<std::string(int)>& client);
