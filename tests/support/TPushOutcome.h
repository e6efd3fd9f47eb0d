#pragma once

#include <chrono>
#include <string>

// How many clients fared that each sent the request as fast as the server
// took it, without ever letting its queue run dry, and then waited.
struct TPushOutcome {
    using TDuration = std::chrono::steady_clock::duration;
    int Clients = 0;
    int Answered = 0;     // got bytes back
    int StillHeld = 0;    // still open when the watch ended
    TDuration Shortest{}; // from connect to the server's close or reset
    TDuration Longest{};
};

// Connects up to clients clients to port 80 and has each push the request,
// watching them for at most watchFor.
TPushOutcome PushRequests(int clients, const std::string& request, std::chrono::steady_clock::duration watchFor);
std::string Describe(const TPushOutcome& outcome);
