/*
 * Checks two guards against misuse across threads. ThreadChecker accepts one thread until it is
 * detached, while ExclusiveUseChecker accepts any thread as long as no other one holds a use() at
 * that moment. Misuse ends the process, so those cases run as death tests.
 */
#include "foundation/ThreadChecks.h"

#include "ThreadChecksDeathTest.h"

#include <gtest/gtest.h>
#include <thread>

using namespace orvello;

using orvello::testing::ThreadChecksDeathTest;

TEST(ThreadCheckerTest, QuietOnItsThreadAndAfterDetachOnAnother)
{
    ThreadChecker checker;
    checker.assertOnBoundThread();
    checker.assertOnBoundThread();
    checker.detach();
    std::thread([&] {
        checker.assertOnBoundThread();
        // Without this detach the checker would stay with the worker, and the last check on the
        // original thread would fail.
        checker.detach();
    }).join();
    checker.assertOnBoundThread();
}

TEST_F(ThreadChecksDeathTest, ThreadCheckerFiresOnAnotherThreadNamingTheCaller)
{
    ThreadChecker checker;
    checker.assertOnBoundThread();
    // The worker starts inside the death statement, so the failing check ends the child process
    // and not the test run. The pattern also asks for this file's name in the message.
    EXPECT_DEATH(std::thread([&] { checker.assertOnBoundThread(); }).join(),
                 "Thread check failed in .*ThreadChecksTest\\.cpp.*bound to another thread");
}

TEST(ExclusiveUseCheckerTest, QuietForOneThreadAtATimeAndForReentry)
{
    ExclusiveUseChecker checker;
    {
        const auto outer = checker.use();
        const auto inner = checker.use(); // a callback entering again
    }
    // Joining at once means this use has ended before the next one starts.
    std::thread([&] { const auto use = checker.use(); }).join();
    const auto use = checker.use();
}

TEST_F(ThreadChecksDeathTest, ExclusiveUseCheckerFiresWhenTwoThreadsAreInside)
{
    ExclusiveUseChecker checker;
    // held lives until the join has returned, so the second use is certain to overlap it.
    EXPECT_DEATH(
        {
            const auto held = checker.use();
            std::thread([&] { const auto second = checker.use(); }).join();
        },
        "used by another thread at the same time");
}

TEST_F(ThreadChecksDeathTest, ExclusiveUseCheckerIsFreeAgainAfterReentryUnwinds)
{
    ExclusiveUseChecker checker;
    {
        // The two uses are released in reverse order. If one of them stayed counted, the thread
        // below would end the test process.
        const auto outer = checker.use();
        const auto inner = checker.use();
    }
    // Fully released: another thread may use it, and then this one may not
    // while that one is inside.
    std::thread([&] { const auto use = checker.use(); }).join();
    EXPECT_DEATH(
        {
            const auto held = checker.use();
            std::thread([&] { const auto second = checker.use(); }).join();
        },
        "at the same time");
}
