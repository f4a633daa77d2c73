#include "dispatch/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvello::dispatch;
using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsBlocksOneAtATimeInSubmissionOrder)
{
    constexpr int kProducers = 4;
    constexpr int kBlocksEach = 500;
    std::vector<std::pair<int, int>> order; // touched only on the queue
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue queue("io.orvello.test.fifo");
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kBlocksEach; ++i) {
                    queue.async([&, p, i] {
                        if (running.fetch_add(1) != 0) {
                            overlapped = true;
                        }
                        order.emplace_back(p, i);
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
        queue.sync([] {});
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), std::size_t(kProducers * kBlocksEach));
    // Each producer's blocks keep their order.
    std::vector<int> next(kProducers, 0);
    for (const auto& [producer, index] : order) {
        EXPECT_EQ(index, next[std::size_t(producer)]++);
    }
}

TEST(SerialQueueTest, SyncWaitsForTheBlockAndEverythingBeforeIt)
{
    SerialQueue queue("io.orvello.test.sync");
    std::vector<int> values;
    queue.async([&] {
        std::this_thread::sleep_for(20ms);
        values.push_back(1);
    });
    queue.sync([&] { values.push_back(2); });
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

TEST(SerialQueueTest, KnowsItsOwnThreadAndLabel)
{
    SerialQueue queue("io.orvello.test.current", QualityOfService::UserInteractive);
    EXPECT_FALSE(queue.isCurrent());
    bool isCurrentInside = false;
    queue.sync([&] { isCurrentInside = queue.isCurrent(); });
    EXPECT_TRUE(isCurrentInside);
    EXPECT_EQ(queue.label(), "io.orvello.test.current");
    EXPECT_EQ(queue.qualityOfService(), QualityOfService::UserInteractive);
}

TEST(SerialQueueTest, DestructionRunsWhatWasAlreadySubmitted)
{
    std::atomic<int> ran{0};
    {
        SerialQueue queue("io.orvello.test.drain");
        for (int i = 0; i < 100; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueueTest, MayBeDestroyedFromOneOfItsOwnBlocks)
{
    // The last owner of an object that owns a queue can be a closure running
    // on that very queue.
    struct Owner {
        SerialQueue queue{"io.orvello.test.self"};
    };
    auto owner = std::make_shared<Owner>();
    std::atomic<bool> destroyed{false};
    SerialQueue& queue = owner->queue;
    queue.async([owner = std::move(owner), &destroyed]() mutable {
        owner.reset();
        destroyed = true;
    });
    for (int i = 0; i < 500 && !destroyed; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(destroyed);
}

TEST(SerialQueueTest, ReleasesCapturesAfterRunning)
{
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> weak = token;
    SerialQueue queue("io.orvello.test.release");
    queue.async([token = std::move(token)] { (void)*token; });
    queue.sync([] {});
    EXPECT_TRUE(weak.expired());
}
