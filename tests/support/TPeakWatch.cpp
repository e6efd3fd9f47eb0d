#include "support/TPeakWatch.h"

#include <algorithm>
#include <chrono>

// The sampler starts in the constructor and reads threads and resident memory every 5 ms, keeping
// the maximum of each in Peak under Lock; Descriptors is never sampled and stays -1.
TPeakWatch::TPeakWatch(pid_t pid)
    : Sampler([this, pid] {
          while (!Stopping.load()) {
              const TServerLoad load = StatusOf(pid);
              {
                  std::lock_guard guard(Lock);
                  Peak.Threads = std::max(Peak.Threads, load.Threads);
                  Peak.ResidentKiB = std::max(Peak.ResidentKiB, load.ResidentKiB);
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      })
{
}

TPeakWatch::~TPeakWatch()
{
    Finish();
}

TServerLoad TPeakWatch::Finish()
{
    Stopping = true;
    if (Sampler.joinable())
        Sampler.join();
    std::lock_guard guard(Lock);
    return Peak;
}
