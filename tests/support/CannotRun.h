#pragma once

#include <gtest/gtest.h>

#include <string>

// What a test does when it cannot run here (no root for a namespace, too few
// descriptors, a part the machine lacks): outside CI it skips, saying why; in
// CI a missing part is a fault, and the test fails with the same reason, so
// that a run which tested nothing cannot pass. The Python harness's
// cannot_run (tests/harness/__init__.py) holds the same rule.
namespace CannotRun {

// True when the environment variable CI is "true", "1" or "yes", in any
// letter case, as CI services set it.
bool InCi();

} // namespace CannotRun

// Skips the running test, or fails it in CI, with the reason; returns from
// the test body (or SetUp) as GTEST_SKIP and FAIL do.
#define CANNOT_RUN(why)                                                        \
    do {                                                                       \
        const std::string cannotRunWhy = (why);                                \
        if (::CannotRun::InCi())                                               \
            FAIL() << "cannot run in CI: " << cannotRunWhy;                    \
        else                                                                   \
            GTEST_SKIP() << "skipped: " << cannotRunWhy;                       \
    } while (false)
