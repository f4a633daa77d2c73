/*
 * Feeds DeviceNotifications from a fake hot-plug monitor and checks what its observers receive. A
 * test pushes an event into a shared Feed, which queues it and writes a byte to a pipe; the pipe
 * becoming readable is the signal to collect the queued events and pass them to the observers on
 * another thread. Received records each notification with the thread it came on and lets the test
 * wait for a given number. Observers are then removed from outside, from within their own
 * callback, and by destroying the whole object.
 */
#include "capture/DeviceNotifications.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace orvello::capture {
namespace {

using namespace std::chrono_literals;
using Event = DeviceNotification::Event;

// A hot-plug monitor the test feeds, readable through a pipe like udev's
// netlink socket.
class FakeHotplug final : public V4L2HotplugMonitor {
public:
    // Shared between the test and the monitor, because the monitor itself is handed over to
    // DeviceNotifications and the test still needs a way to push events.
    struct Feed {
        std::mutex lock;
        std::deque<DeviceNotification> events;
        int pipe[2] = {-1, -1};

        void push(DeviceNotification notification)
        {
            {
                std::lock_guard guard(lock);
                // Queued before the byte is written, so a reader woken by that byte finds the
                // event in place.
                events.push_back(std::move(notification));
            }
            ASSERT_EQ(::write(pipe[1], "e", 1), 1);
        }
    };

    explicit FakeHotplug(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    int fileDescriptor() const override { return feed_->pipe[0]; }
    std::vector<DeviceNotification> readEvents() override
    {
        char drain[16];
        // The pipe is drained before the events are taken. An event pushed in between is taken at
        // once and its byte merely causes a later, empty read; the other way round, the byte could
        // be swallowed while its event stayed behind. The pipe is blocking, so this must be called
        // only when the descriptor is readable.
        [[maybe_unused]] const auto drained = ::read(feed_->pipe[0], drain, sizeof(drain));
        std::lock_guard guard(feed_->lock);
        std::vector<DeviceNotification> events(feed_->events.begin(), feed_->events.end());
        feed_->events.clear();
        return events;
    }

private:
    std::shared_ptr<Feed> feed_;
};

struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DeviceNotification> notifications;
    std::vector<std::thread::id> threads;

    DeviceNotifications::Observer observer()
    {
        return [this](const DeviceNotification& notification) {
            std::lock_guard guard(lock);
            notifications.push_back(notification);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock guard(lock);
        // Satisfied by count or more notifications, and false after five seconds.
        return changed.wait_for(guard, 5s, [&] { return notifications.size() >= count; });
    }
};

class DeviceNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        feed_ = std::make_shared<FakeHotplug::Feed>();
        ASSERT_EQ(::pipe(feed_->pipe), 0);
    }
    // The tests keep DeviceNotifications in a local variable, so it is gone before the descriptors
    // it watches are closed here.
    void TearDown() override
    {
        ::close(feed_->pipe[0]);
        ::close(feed_->pipe[1]);
    }

    std::unique_ptr<DeviceNotifications> make()
    {
        return std::make_unique<DeviceNotifications>(
            DeviceNotifications::Options{std::make_unique<FakeHotplug>(feed_), false, {}});
    }

    std::shared_ptr<FakeHotplug::Feed> feed_;
};

TEST_F(DeviceNotificationsTest, ForwardsHotplugEventsInOrderOnTheNotificationThread)
{
    auto notifications = make();
    Received received;
    notifications->addObserver(received.observer());
    feed_->push({Event::Connected, "v4l2:046d:0825@pci-0000:00:14.0-usb-0:1:1.0#0"});
    feed_->push({Event::Disconnected, "v4l2:046d:0825@pci-0000:00:14.0-usb-0:1:1.0#0"});
    ASSERT_TRUE(received.waitFor(2));
    std::lock_guard guard(received.lock);
    EXPECT_EQ(received.notifications[0].event, Event::Connected);
    EXPECT_EQ(received.notifications[1].event, Event::Disconnected);
    EXPECT_EQ(received.notifications[1].uniqueID, "v4l2:046d:0825@pci-0000:00:14.0-usb-0:1:1.0#0");
    // Both callbacks have to come on one and the same thread, and not on the test's own.
    EXPECT_NE(received.threads[0], std::this_thread::get_id());
    EXPECT_EQ(received.threads[0], received.threads[1]);
}

TEST_F(DeviceNotificationsTest, ARemovedObserverIsNeverCalledAgain)
{
    auto notifications = make();
    Received kept;
    Received removed;
    notifications->addObserver(kept.observer());
    const auto token = notifications->addObserver(removed.observer());
    feed_->push({Event::Connected, "a"});
    ASSERT_TRUE(removed.waitFor(1));
    notifications->removeObserver(token);
    feed_->push({Event::Connected, "b"});
    // The observer that stays is the witness: once it has two notifications, "b" has been
    // dispatched, and the removed one must still stand at one.
    ASSERT_TRUE(kept.waitFor(2));
    std::lock_guard guard(removed.lock);
    EXPECT_EQ(removed.notifications.size(), 1u);
}

TEST_F(DeviceNotificationsTest, AnObserverMayRemoveItselfAndDestructionStopsEverything)
{
    auto notifications = make();
    // The callback uses this plain pointer because reset() empties the unique_ptr before it
    // destroys the object.
    DeviceNotifications* const raw = notifications.get();
    Received received;
    std::uint64_t token = 0;
    std::mutex tokenLock;
    {
        // Held until the token is stored, so that the callback, which takes the same lock, cannot
        // read it too early.
        std::lock_guard guard(tokenLock);
        token =
            raw->addObserver([&, raw, observer = received.observer()](const DeviceNotification& n) {
                std::lock_guard inner(tokenLock);
                // Removal happens in the middle of the observer's own call, and the captured
                // observer is used afterwards, so the running callback has to survive its removal.
                raw->removeObserver(token);
                observer(n);
            });
    }
    feed_->push({Event::Connected, "a"});
    ASSERT_TRUE(received.waitFor(1));
    feed_->push({Event::Connected, "b"});
    // Whether "b" was read before the destruction or not, the count has to stay at one, because
    // the observer removed itself on "a".
    notifications.reset();
    std::lock_guard guard(received.lock);
    EXPECT_EQ(received.notifications.size(), 1u);
}

} // namespace
} // namespace orvello::capture
