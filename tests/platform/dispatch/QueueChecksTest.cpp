#include "dispatch/QueueChecks.h"

#include "ThreadChecksDeathTest.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace orvello;
using namespace orvello::dispatch;
using namespace std::chrono_literals;

namespace {

using QueueChecksDeathTest = orvello::testing::ThreadChecksDeathTest;

} // namespace

TEST(QueueChecksTest, QuietOnTheQueueItsBlocksAndTimersRunOn)
{
    SerialQueue queue("io.orvello.test.checks");
    queue.sync([&] { assertOnQueue(queue); });

    std::atomic<bool> fired{false};
    TimerSource timer(queue);
    timer.setEventHandler([&] {
        assertOnQueue(queue);
        fired = true;
    });
    timer.schedule(0ms, 0ms);
    timer.resume();
    while (!fired) {
        std::this_thread::sleep_for(1ms);
    }
    timer.cancel();

    assertOnMainQueue();
    bool ranOnMain = false;
    mainQueue().async([&] {
        assertOnMainQueue();
        ranOnMain = true;
    });
    EXPECT_TRUE(RunLoop::runUntil([&] { return ranOnMain; }, 5s));
}

TEST_F(QueueChecksDeathTest, FiresOffTheQueueNamingTheQueueAndTheCaller)
{
    SerialQueue queue("io.orvello.test.checks");
    EXPECT_DEATH(assertOnQueue(queue), "Thread check failed in .*QueueChecksTest\\.cpp.*"
                                       "bound to queue 'io.orvello.test.checks'");
}

TEST_F(QueueChecksDeathTest, FiresOnAnotherQueue)
{
    SerialQueue queue("io.orvello.test.checks");
    SerialQueue other("io.orvello.test.other");
    EXPECT_DEATH(other.sync([&] { assertOnQueue(queue); }),
                 "thread '.*other'.*bound to queue 'io.orvello.test.checks'");
}

TEST_F(QueueChecksDeathTest, MainQueueCheckFiresOffTheMainThread)
{
    EXPECT_DEATH(std::thread([] { assertOnMainQueue(); }).join(), "bound to queue 'main'");
    SerialQueue queue("io.orvello.test.checks");
    EXPECT_DEATH(queue.sync([] { assertOnMainQueue(); }), "bound to queue 'main'");
}
