#pragma once

#include "support/TServerLoad.h"
#include "support/TServerProcess.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/resource.h>

// The stress scenarios' fixture: a fresh server in a network namespace of its
// own, serving IndexPage. Besides its own checks, every scenario must leave
// the server as it found it: the main thread alone and the descriptors it had
// after start-up (see TearDown).
//
// The bounds in the scenarios are hang guards and leak thresholds that a slow,
// shared machine passes too; the figures they print are for reading.

// The words every scenario speaks in.
using Clock = std::chrono::steady_clock;
using TestClient::TEnding;
using TReply = TestClient::TReceived;
inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// The index.html the fixture's server serves: small, but more than one packet.
extern const std::string IndexPage;

// The open-descriptor limit this process can have: a thousand clients need
// their own descriptors, and the server started from here inherits the limit.
rlim_t RaiseOwnDescriptorLimit();

class ServerStress : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // False, with the reason recorded, when this machine cannot give the
    // scenario the descriptors it needs.
    bool HasDescriptors(rlim_t needed);

    static inline rlim_t DescriptorLimit = 0;
    TServerProcess Server;
    TServerLoad Baseline;
};
