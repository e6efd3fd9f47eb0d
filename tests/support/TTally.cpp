/*
 * Counts client outcomes across threads, and spreads clients over a pool of threads that each take
 * the next index from a shared counter.
 */
#include "support/TTally.h"

#include <thread>
#include <vector>

void TTally::Note(int index, const std::string& failure)
{
    ++Done;
    if (failure.empty())
        return;
    // Only the thread whose increment makes Failed one writes the account, so the first failure's
    // account is kept even when several fail at once.
    if (++Failed == 1) {
        std::lock_guard guard(Lock);
        FirstFailure = "client " + std::to_string(index) + ": " + failure;
    }
}

void RunSpread(int count, int threadCount, std::chrono::steady_clock::time_point deadline, TTally& tally,
               const std::function<std::string(int)>& client)
{
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&] {
            // An index at or past count is still taken from next but never run.
            for (int index = next++; index < count && std::chrono::steady_clock::now() < deadline; index = next++)
                tally.Note(index, client(index));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}
