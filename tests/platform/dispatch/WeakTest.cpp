/*
 * Checks that a callable made by bindWeak hands its target and arguments on while the target
 * lives, and does nothing once the last shared_ptr is gone, whether it is called directly or run
 * later on a SerialQueue.
 */
#include "dispatch/Weak.h"

#include "dispatch/SerialQueue.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace orvello::dispatch;

namespace {

struct Target {
    int calls = 0;
    int lastValue = 0;
};

} // namespace

TEST(WeakTest, CallsTheTargetWhileItExists)
{
    auto target = std::make_shared<Target>();
    auto closure = bindWeak(target, [](Target& self, int value) {
        ++self.calls;
        self.lastValue = value;
    });
    closure(5);
    EXPECT_EQ(target->calls, 1);
    EXPECT_EQ(target->lastValue, 5);
}

TEST(WeakTest, DoesNothingOnceTheTargetIsGone)
{
    auto target = std::make_shared<Target>();
    std::weak_ptr<Target> observer = target;
    bool called = false;
    auto closure = bindWeak(target, [&](Target&) { called = true; });
    target.reset();
    closure();
    EXPECT_FALSE(called);
    EXPECT_TRUE(observer.expired()); // the closure never kept it alive
}

TEST(WeakTest, PostedClosuresDoNotKeepTheirTargetAlive)
{
    SerialQueue queue("io.orvello.test.weak");
    auto target = std::make_shared<Target>();
    std::weak_ptr<Target> observer = target;
    bool called = false;
    queue.sync([] {});
    // Keeps the queue busy for 10 ms so that target.reset() on this thread can run before the
    // bound closure gets its turn.
    queue.async([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    queue.async(bindWeak(target, [&](Target&) { called = true; }));
    target.reset();
    EXPECT_TRUE(observer.expired());
    // The test relies on this empty block running after the two queued ones, so that called is
    // final when it is read.
    queue.sync([] {});
    EXPECT_FALSE(called);
}
