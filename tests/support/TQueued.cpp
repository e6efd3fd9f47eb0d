/*
 * Reads the TCP table of this thread's network namespace and sums the two queue columns over every
 * non-listening socket on local port 80. WaitForQueues rereads the table every 100 ms until done
 * holds or the timeout passes.
 */
#include "support/TQueued.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

} // namespace

TQueued QueuedOnPort80()
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    TQueued queued;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        words >> slot >> local >> remote >> state >> queues;
        // The local address ends in its port in hexadecimal, so ":0050" is port 80.
        if (local.size() <= 5 || local.substr(local.size() - 5) != ":0050" || state == "0A") // 0A: listening
            continue;
        const std::size_t colon = queues.find(':');
        // The queues column is tx:rx in hexadecimal: tx is sent but untaken, rx is received but
        // unread.
        queued.Unsent += std::stol(queues.substr(0, colon), nullptr, 16);
        queued.Unread += std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return queued;
}

bool WaitForQueues(const std::function<bool(const TQueued&)>& done, Clock::duration timeout)
{
    for (const auto until = Clock::now() + timeout; !done(QueuedOnPort80());) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}
