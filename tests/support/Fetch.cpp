/*
 * Sends one request per connection through TestClient and compares the reply byte for byte with
 * the expected bytes. Each function returns an empty string when the reply matches, and a short
 * account of what went wrong otherwise. Fetch makes a single attempt. FetchRetryingSilence
 * reconnects while a connection yields no byte within three seconds, and gives up after two
 * minutes. Once bytes arrive, it waits only with the ordinary hang guard.
 */
#include "support/Fetch.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using TestClient::TEnding;
using TReply = TestClient::TReceived;

} // namespace

std::string Difference(const std::string& expected, const std::string& received)
{
    if (expected == received)
        return {};
    // When one string is a prefix of the other, the difference lies at the shorter one's end:
    // expected "abc" and received "ab" report byte 2.
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
    return "expected " + std::to_string(expected.size()) + " bytes, received " + std::to_string(received.size())
           + ", first difference at byte " + std::to_string(mismatch.first - expected.begin());
}

std::string Fetch(const std::string& request, const std::string& expected)
{
    const int handle = TestClient::Connect();
    if (handle < 0)
        return "could not connect";
    const bool sent = TestClient::SendAll(handle, request);
    const TReply reply = TestClient::Receive(handle, ReplyPatienceMs);
    ::close(handle);
    // The send result and the ending are appended after the byte comparison, so a reply with the
    // right bytes still fails if it did not end in a close.
    std::string failure = Difference(expected, reply.Bytes);
    if (!sent)
        failure += " (the request could not be sent whole)";
    if (reply.Ending != TEnding::Closed)
        failure += std::string(" ended in ") + TestClient::EndingName(reply.Ending);
    return failure;
}

std::string FetchRetryingSilence(const std::string& request, const std::string& expected)
{
    constexpr auto GiveUpAfter = std::chrono::minutes(2);
    constexpr int SilencePatienceMs = 3'000;
    std::string failure = "never tried";
    int connections = 0;
    // The deadline is fixed once, before the first try. Every loop that does not return was a
    // silent try, so connections ends as their count.
    for (const auto giveUp = Clock::now() + GiveUpAfter; Clock::now() < giveUp; ++connections) {
        const int handle = TestClient::Connect();
        if (handle < 0)
            return "could not connect";
        const bool sent = TestClient::SendAll(handle, request);
        TReply reply = TestClient::Receive(handle, SilencePatienceMs);
        // Bytes arriving within the short wait mean the server is serving. The rest is read with
        // the full ReplyPatienceMs, so a slow reply is not thrown away and retried.
        if (reply.Ending == TEnding::Silent && !reply.Bytes.empty()) {
            // It is being served: from here on only a hang guard applies.
            TReply rest = TestClient::Receive(handle, ReplyPatienceMs);
            reply.Bytes += rest.Bytes;
            reply.Ending = rest.Ending;
        }
        ::close(handle);
        // Only a connection that gave no byte at all is retried. A failed connect ends the whole
        // attempt at once.
        if (reply.Ending == TEnding::Silent && reply.Bytes.empty())
            continue;
        failure = Difference(expected, reply.Bytes);
        if (!sent)
            failure += " (the request could not be sent whole)";
        if (reply.Ending != TEnding::Closed)
            failure += std::string(" ended in ") + TestClient::EndingName(reply.Ending);
        return failure;
    }
    return "silent on every one of " + std::to_string(connections) + " connections in "
           + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(GiveUpAfter).count()) + " s";
}
