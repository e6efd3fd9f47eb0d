/*
 * Opens up to clients connections and drives them all from one poll loop, offering each up to 256
 * KiB per round while its request is unfinished. A client ends when its socket turns readable,
 * hangs up or errors, or when a send fails hard. An ending client records whether a byte came back
 * and how long it was connected. Clients still open when watchFor runs out count as still held.
 */
#include "support/TPushOutcome.h"

#include "support/Figures.h"
#include "support/TOpenSockets.h"
#include "support/TestClient.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t KiB = 1024;

} // namespace

TPushOutcome PushRequests(int clients, const std::string& request, Clock::duration watchFor)
{
    struct TClient {
        int Handle;
        Clock::time_point Connected;
        std::size_t Sent = 0;
        bool Open = true;
    };
    std::vector<TClient> all;
    TOpenSockets handles;
    for (int index = 0; index < clients; ++index) {
        const int handle = TestClient::Connect();
        // The first failed connect stops opening more, and Clients reports how many were made.
        if (handle < 0)
            break;
        handles.Add(handle);
        all.push_back({handle, Clock::now()});
    }
    TPushOutcome outcome;
    outcome.Clients = static_cast<int>(all.size());
    // Shortest starts at the maximum so the first ending client sets it; if none ends, it stays at
    // that maximum.
    outcome.Shortest = Clock::duration::max();
    const auto until = Clock::now() + watchFor;
    for (int open = outcome.Clients; open > 0 && Clock::now() < until;) {
        std::vector<pollfd> entries;
        std::vector<TClient*> owners;
        for (TClient& client : all) {
            if (!client.Open)
                continue;
            // POLLOUT is asked for only until the whole request is sent; after that the client
            // just waits for the server to act.
            const short events = POLLIN | (client.Sent < request.size() ? POLLOUT : 0);
            entries.push_back({client.Handle, events, 0});
            owners.push_back(&client);
        }
        if (::poll(entries.data(), entries.size(), 1'000) <= 0)
            continue;
        for (std::size_t at = 0; at < entries.size(); ++at) {
            TClient& client = *owners[at];
            const short events = entries[at].revents;
            bool ended = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (!ended && (events & POLLOUT) != 0) {
                const std::size_t piece = std::min<std::size_t>(256 * KiB, request.size() - client.Sent);
                const ssize_t sent = ::send(client.Handle, request.data() + client.Sent, piece,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    client.Sent += static_cast<std::size_t>(sent);
                // EAGAIN and EINTR keep the client for the next round; any other send error ends
                // it.
                ended = sent < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (!ended)
                continue;
            char byte = 0;
            // One nonblocking byte tells an answer apart from a close or reset, for which recv
            // returns 0 or -1.
            outcome.Answered += ::recv(client.Handle, &byte, 1, MSG_DONTWAIT) > 0 ? 1 : 0;
            const auto held = Clock::now() - client.Connected;
            outcome.Shortest = std::min(outcome.Shortest, held);
            outcome.Longest = std::max(outcome.Longest, held);
            client.Open = false;
            --open;
        }
    }
    for (const TClient& client : all)
        outcome.StillHeld += client.Open ? 1 : 0;
    return outcome;
}

std::string Describe(const TPushOutcome& outcome)
{
    return std::to_string(outcome.Clients) + " clients, held from " + Seconds(outcome.Shortest) + " to "
           + Seconds(outcome.Longest) + ", " + std::to_string(outcome.StillHeld) + " still held";
}
