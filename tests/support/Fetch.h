#pragma once

#include "support/TestClient.h"

#include <string>

// One request on a connection of its own, as the stress scenarios' clients
// make it, judged against the exact reply expected.

// How long a client waits for the next reply byte: a hang guard only.
inline constexpr int ReplyPatienceMs = TestClient::ServerWaitMs;

// Empty when the bytes are the same; otherwise a short account of how they
// differ (a megabyte dump would drown the report).
std::string Difference(const std::string& expected, const std::string& received);

// Empty when the reply is exactly the expected bytes and ends in an orderly
// close, else what went wrong.
std::string Fetch(const std::string& request, const std::string& expected);

// Like Fetch, but a connection that stays silent for a few seconds is given
// up and made anew, as a real client would: in a burst against a listen
// backlog of 5 the kernel may complete a connect (by SYN cookie) that the
// server never gets to accept, and that connection then only waits out the
// kernel's growing retransmission delays.
std::string FetchRetryingSilence(const std::string& request, const std::string& expected);
