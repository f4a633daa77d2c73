/*
 * Checks that an event loop passes each ready descriptor's token to its handler on the loop's own
 * thread, and that it can be stopped from outside or from that handler. Eventfds serve as the
 * descriptors: signal() makes one ready and drain() makes it quiet again. The order is to create
 * the loop, add descriptors, start it with a handler, and stop it before reading the final
 * results.
 */
#include "cmio/detail/EventLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvello::cmio::detail {
namespace {

const Logger& testLog()
{
    // Allocated once and not deleted, so the reference stays valid through the end of the process.
    static const Logger& logger = *new Logger("io.orvello.cmio", "EventLoopTest");
    return logger;
}

void signal(int eventFd)
{
    // An eventfd takes writes of exactly eight bytes, which it adds to its counter.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(eventFd, &one, sizeof one), ssize_t(sizeof one));
}

void drain(int eventFd)
{
    // Reading sets the counter back to zero, which ends the readiness.
    std::uint64_t value;
    [[maybe_unused]] const auto drained = ::read(eventFd, &value, sizeof value);
}

TEST(EventLoopTest, HandsEachReadyDescriptorItsTokenOnTheLoopThread)
{
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop) << loop.error().message;
    media::UniqueFd a(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    media::UniqueFd b(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE((*loop)->add(a.get(), 10));
    ASSERT_TRUE((*loop)->add(b.get(), 20));

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint64_t> tokens;
    bool wasOnLoopThread = true;
    EventLoop* const raw = loop->get();
    (*loop)->start("cmio-test", testLog(), [&](std::uint64_t token, std::uint32_t) {
        // Undrained, the descriptor would stay ready and its token would be delivered again and
        // again, spoiling the counts below.
        drain(token == 10 ? a.get() : b.get());
        std::lock_guard guard(lock);
        wasOnLoopThread = wasOnLoopThread && raw->isLoopThread();
        tokens.push_back(token);
        changed.notify_all();
    });
    EXPECT_FALSE((*loop)->isLoopThread());

    // Both may be ready in the same wait, so the test does not rely on which token comes first.
    signal(b.get());
    signal(a.get());
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(5), [&] { return tokens.size() >= 2; }));
    }
    // A removed descriptor is not watched any more.
    (*loop)->remove(a.get());
    // Signalled before b, so a leftover watch on it would show up as a second token 10.
    signal(a.get());
    signal(b.get());
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(5), [&] { return tokens.size() >= 3; }));
    }
    (*loop)->stop();
    std::lock_guard guard(lock);
    EXPECT_TRUE(wasOnLoopThread);
    ASSERT_EQ(tokens.size(), 3u);
    // The three tokens are one 10 and two 20s, the last 20 coming after the removal.
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 10u), 1);
    EXPECT_EQ(tokens.back(), 20u);
}

TEST(EventLoopTest, StopsFromAnyThreadAndOnItsOwn)
{
    // Stopped from another thread while it waits: stop() returns once the
    // thread has ended.
    {
        auto loop = EventLoop::create();
        ASSERT_TRUE(loop);
        (*loop)->start("cmio-test", testLog(), [](std::uint64_t, std::uint32_t) {});
        (*loop)->stop();
        EXPECT_TRUE((*loop)->isStopping());
    }
    // Asked to stop from its own handler: it handles nothing more, and the
    // owner's stop() then waits for it.
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop);
    media::UniqueFd ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE((*loop)->add(ready.get(), 5));
    std::atomic<int> handled{0};
    EventLoop* const raw = loop->get();
    (*loop)->start("cmio-test", testLog(), [&](std::uint64_t, std::uint32_t) {
        ++handled;
        // Called on the loop's own thread, so it can only ask for the stop; waiting here for the
        // thread to end would never finish.
        raw->stop();
    });
    signal(ready.get()); // level-triggered: ready on every wait until drained
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Without this wait the owner's stop() could come before the event was handled, and the count
    // might be 0.
    while (!(*loop)->isStopping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (*loop)->stop();
    // The handler never drains the descriptor, so it is still ready; a loop that went round once
    // more would count 2.
    EXPECT_EQ(handled.load(), 1);
}

} // namespace
} // namespace orvello::cmio::detail
