#pragma once

#include "foundation/ThreadChecks.h"

#include <gtest/gtest.h>

namespace orvello::testing {

// A fixture for death tests of the thread and queue checks. They skip where
// the checks are compiled out, and each re-runs in a fresh process: the
// checks run on threads of their own, and forking a threaded process is not
// safe.
class ThreadChecksDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kThreadChecksEnabled) {
            GTEST_SKIP() << "thread checks are compiled out of optimised builds (NDEBUG)";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

} // namespace orvello::testing
