#include "dispatch/MainQueue.h"

#include "dispatch/SerialQueue.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace orvello::dispatch;
using namespace std::chrono_literals;

// GoogleTest runs the tests on the process's main thread, so the run loop
// here is the real main-queue run loop.

TEST(MainQueueTest, RunsPostedBlocksOnTheMainThreadInOrder)
{
    ASSERT_TRUE(mainQueue().isCurrent());
    std::vector<int> order;
    bool allOnMain = true;
    SerialQueue worker("io.orvello.test.poster");
    worker.async([&] {
        for (int i = 0; i < 50; ++i) {
            mainQueue().async([&, i] {
                allOnMain = allOnMain && mainQueue().isCurrent();
                order.push_back(i);
            });
        }
    });
    EXPECT_TRUE(RunLoop::runUntil([&] { return order.size() == 50; }, 5s));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[std::size_t(i)], i);
    }
}

TEST(MainQueueTest, RunUntilGivesUpAtItsTimeout)
{
    EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 20ms));
}

TEST(MainQueueTest, StopEndsRun)
{
    SerialQueue worker("io.orvello.test.stopper");
    bool ranBeforeStop = false;
    mainQueue().async([&] { ranBeforeStop = true; });
    worker.async([] {
        std::this_thread::sleep_for(20ms);
        RunLoop::stop();
    });
    RunLoop::run();
    EXPECT_TRUE(ranBeforeStop);
}

TEST(MainQueueTest, AnInstalledExecutorReceivesBlocks)
{
    std::vector<Block> received;
    setMainQueueExecutor([&](Block block) { received.push_back(std::move(block)); });
    int value = 0;
    mainQueue().async([&] { value = 1; });
    setMainQueueExecutor({});
    ASSERT_EQ(received.size(), 1u);
    received.front()();
    EXPECT_EQ(value, 1);
}

TEST(MainQueueTest, RunPendingRunsWhatIsQueuedAndReturns)
{
    std::vector<int> order;
    mainQueue().async([&] {
        order.push_back(1);
        mainQueue().async([&] { order.push_back(3); }); // queued later: left for the next turn
    });
    mainQueue().async([&] { order.push_back(2); });
    RunLoop::runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    RunLoop::runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
