#include "dispatch/TimerSource.h"

#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace orvello::dispatch;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

} // namespace

TEST(TimerSourceTest, FirstFiringCanBeAtOnce)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    TimerSource timer(queue);
    timer.schedule(0s, 1h, 200ms); // a one-hour period: only the first firing can come
    timer.setEventHandler([&] { ++firings; });
    timer.resume();
    EXPECT_TRUE(waitFor([&] { return firings == 1; }));
}

TEST(TimerSourceTest, FiresOnItsQueueRepeatedly)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    std::atomic<bool> onQueue{true};
    TimerSource timer(queue);
    timer.schedule(0s, 5ms);
    timer.setEventHandler([&] {
        onQueue = onQueue && queue.isCurrent();
        ++firings;
    });
    timer.resume();
    EXPECT_TRUE(waitFor([&] { return firings >= 5; }));
    timer.cancel();
    EXPECT_TRUE(onQueue);
}

TEST(TimerSourceTest, StaysSilentUntilResumed)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    TimerSource timer(queue);
    timer.schedule(0s, 1ms);
    timer.setEventHandler([&] { ++firings; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(firings, 0);
}

TEST(TimerSourceTest, NoFiringAfterCancelReturns)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    TimerSource timer(queue);
    timer.schedule(0s, 1ms);
    timer.setEventHandler([&] {
        ++firings;
        std::this_thread::sleep_for(2ms);
    });
    timer.resume();
    ASSERT_TRUE(waitFor([&] { return firings >= 3; }));
    timer.cancel();
    const int atCancel = firings;
    std::this_thread::sleep_for(30ms);
    queue.sync([] {}); // anything already queued has run by now
    EXPECT_EQ(firings, atCancel);
    EXPECT_TRUE(timer.isCancelled());
}

TEST(TimerSourceTest, NoFiringAfterDestruction)
{
    SerialQueue queue("io.orvello.test.timer");
    auto firings = std::make_shared<std::atomic<int>>(0);
    {
        TimerSource timer(queue);
        timer.schedule(0s, 1ms);
        timer.setEventHandler([firings] { ++*firings; });
        timer.resume();
        ASSERT_TRUE(waitFor([&] { return *firings >= 2; }));
    }
    const int atDestruction = *firings;
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(*firings, atDestruction);
}

TEST(TimerSourceTest, FiringsNeverOverlapWhenTheHandlerIsSlow)
{
    // Two queues would let firings overlap if the timer did not hold back
    // while one is still running; the timer posts to one queue, so check
    // that ticks are skipped rather than piled up.
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    std::atomic<int> firingsWhenProbeRan{0};
    TimerSource timer(queue);
    timer.schedule(0s, 1ms);
    timer.setEventHandler([&] {
        ++firings;
        std::this_thread::sleep_for(10ms); // ten periods per firing
    });
    timer.resume();
    ASSERT_TRUE(waitFor([&] { return firings >= 3; }));
    // Measure the backlog: a block submitted now must run right after the
    // current firing, not after a pile of stale ticks. Counted when the
    // probe runs: firings after it are no backlog.
    std::atomic<bool> probeRan{false};
    queue.async([&] {
        firingsWhenProbeRan = firings.load();
        probeRan = true;
    });
    const int firingsAtProbe = firings;
    ASSERT_TRUE(waitFor([&] { return probeRan.load(); }));
    timer.cancel();
    EXPECT_LE(firingsWhenProbeRan - firingsAtProbe, 2);
}

TEST(TimerSourceTest, ZeroIntervalFiresOnce)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    TimerSource timer(queue);
    timer.schedule(1ms, 0s);
    timer.setEventHandler([&] { ++firings; });
    timer.resume();
    ASSERT_TRUE(waitFor([&] { return firings == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(firings, 1);
}

TEST(TimerSourceTest, CancelFromInsideTheHandlerDoesNotDeadlock)
{
    SerialQueue queue("io.orvello.test.timer");
    std::atomic<int> firings{0};
    TimerSource timer(queue);
    timer.schedule(0s, 1ms);
    timer.setEventHandler([&] {
        ++firings;
        timer.cancel();
    });
    timer.resume();
    ASSERT_TRUE(waitFor([&] { return firings == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(firings, 1);
}

TEST(TimerSourceTest, FiresOnTheMainQueue)
{
    std::atomic<int> firings{0};
    TimerSource timer(mainQueue());
    timer.schedule(0s, 2ms);
    timer.setEventHandler([&] { ++firings; });
    timer.resume();
    EXPECT_TRUE(RunLoop::runUntil([&] { return firings >= 3; }, 5s));
    timer.cancel();
}
