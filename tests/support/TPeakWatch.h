#pragma once

#include "support/TServerLoad.h"

#include <atomic>
#include <mutex>
#include <sys/types.h>
#include <thread>

// Samples the server's threads and resident memory on a thread of its own,
// keeping the highest of each, until Finish.
class TPeakWatch {
public:
    explicit TPeakWatch(pid_t pid);
    ~TPeakWatch();
    TPeakWatch(const TPeakWatch&) = delete;
    TPeakWatch& operator=(const TPeakWatch&) = delete;

    // Stops the sampling; the peaks seen. A second call returns the same.
    TServerLoad Finish();

private:
    // Written by Finish on the test's thread; read by the sampler.
    std::atomic<bool> Stopping{false};
    std::mutex Lock;
    TServerLoad Peak;
    std::thread Sampler;
};
