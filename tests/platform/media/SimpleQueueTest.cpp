/*
 * Checks a bounded first-in, first-out queue of sample buffers: what it accepts, what it refuses
 * and which elements remain afterwards. The single-threaded tests follow exact counts and element
 * identity through enqueue, head, dequeue and remove. The last test runs producers against a
 * consumer, where timing decides how many elements get in, so it asserts bounds instead of exact
 * numbers.
 */
#include "media/SimpleQueue.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvello::media {
namespace {

SampleBufferRef makeSample()
{
    const auto buffer = PixelBuffer::create(16, 16, kPixelFormat32BGRA);
    const auto format = VideoFormatDescription::create(kPixelFormat32BGRA, 16, 16);
    SampleBufferRef sample;
    SampleBuffer::createForImageBuffer(buffer, true, format, {}, &sample);
    return sample;
}

TEST(SimpleQueueTest, FullQueueRefusesWithNonZeroStatusAndKeepsOrder)
{
    const auto queue = SimpleQueue::create(3);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->capacity(), 3);
    // One sample more than the capacity of three, so that the last one meets a full queue.
    std::vector<SampleBufferRef> samples{makeSample(), makeSample(), makeSample(), makeSample()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queue->enqueue(samples[i]), kStatusOk);
    }
    EXPECT_EQ(queue->count(), 3);
    EXPECT_NE(queue->enqueue(samples[3]), kStatusOk);
    EXPECT_EQ(queue->count(), 3);
    // A use count of 1 means the vector holds the only reference, so the refused call kept none.
    EXPECT_EQ(samples[3].use_count(), 1); // not taken
    EXPECT_EQ(queue->head(), samples[0]);
    EXPECT_EQ(queue->dequeue(), samples[0]);
    EXPECT_EQ(queue->enqueue(samples[3]), kStatusOk);
    EXPECT_EQ(queue->dequeue(), samples[1]);
    EXPECT_EQ(queue->dequeue(), samples[2]);
    EXPECT_EQ(queue->dequeue(), samples[3]);
    EXPECT_EQ(queue->dequeue(), nullptr);
    EXPECT_EQ(queue->count(), 0);
}

TEST(SimpleQueueTest, RefusesInvalidCapacityAndNullElements)
{
    EXPECT_FALSE(SimpleQueue::create(0));
    EXPECT_FALSE(SimpleQueue::create(-1));
    EXPECT_EQ(SimpleQueue::create(1)->enqueue(nullptr), kStatusInvalidParameter);
}

TEST(SimpleQueueTest, ObserverRefusalTakesTheElementOut)
{
    const auto queue = SimpleQueue::create(4);
    int calls = 0;
    // The observer's status becomes the result of enqueue: kStatusOk for the first sample, -1 for
    // the second, which is out of the queue again once enqueue has returned.
    queue->setEnqueueObserver(
        [&calls](const SampleBufferRef&) { return ++calls == 2 ? Status(-1) : kStatusOk; });
    const auto first = makeSample();
    const auto second = makeSample();
    EXPECT_EQ(queue->enqueue(first), kStatusOk);
    EXPECT_EQ(queue->enqueue(second), -1);
    EXPECT_EQ(queue->count(), 1);
    EXPECT_EQ(queue->head(), first);
    EXPECT_TRUE(queue->remove(first));
    EXPECT_FALSE(queue->remove(first));
    EXPECT_EQ(queue->count(), 0);
}

TEST(SimpleQueueTest, ConcurrentProducersNeverExceedCapacity)
{
    const auto queue = SimpleQueue::create(8);
    const auto sample = makeSample();
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (queue->enqueue(sample) == kStatusOk) {
                    ++accepted;
                }
                ASSERT_LE(queue->count(), 8);
            }
        });
    }
    std::thread consumer([&] {
        // dequeue() returns null on an empty queue instead of waiting, so this loop ends however
        // little the producers have added.
        for (int i = 0; i < 2000; ++i) {
            queue->dequeue();
        }
    });
    for (auto& producer : producers) {
        producer.join();
    }
    consumer.join();
    int remaining = 0;
    // All threads are joined by now, so what is left cannot change while it is counted.
    while (queue->dequeue()) {
        ++remaining;
    }
    EXPECT_LE(remaining, 8);
    EXPECT_GT(accepted.load(), 0);
}

} // namespace
} // namespace orvello::media
