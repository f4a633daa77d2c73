/*
 * Checks how ReaderPresence turns activity on a node into reports of a reader being there or gone.
 * It has two modes: counting the processes that hold the node open, and believing the module's
 * client-usage events. The fake system supplies opens, closes and events, and Reports collects
 * what the handler is told. The writer's descriptor is opened first and passed in, so that its own
 * open can be left out of the count.
 */
#include "v4l2loopback/ReaderPresence.h"

#include "Eventually.h"
#include "FakeLoopbackSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orvello::v4l2loopback {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeLoopbackSystem;
using testing::FakeNodeSpec;

constexpr const char* kNode = "/dev/video10";
constexpr pid_t kBrowser = 900;
constexpr pid_t kLister = 901;

// The reports a presence made, in order.
class Reports {
public:
    // The handler captures this and may be called while the test reads the list, so both sides
    // take the lock. The Reports must outlive the presence that holds the handler.
    ReaderPresence::Handler handler()
    {
        return [this](bool isPresent) {
            std::lock_guard guard(lock_);
            reports_.push_back(isPresent);
        };
    }
    std::vector<bool> all() const
    {
        std::lock_guard guard(lock_);
        return reports_;
    }

private:
    mutable std::mutex lock_;
    std::vector<bool> reports_;
};

class ReaderPresenceTest : public ::testing::Test {
protected:
    void openWriter(FakeNodeSpec spec = {})
    {
        system->addNode(kNode, spec);
        writerFd = system->open(kNode, O_RDWR);
        // A failed ASSERT leaves only this helper, and the test body goes on with a negative
        // descriptor. TearDown checks for that before closing.
        ASSERT_GE(writerFd, 0);
    }
    void TearDown() override
    {
        // The presence was given writerFd, so it has to stop before that descriptor is closed.
        presence.reset();
        if (writerFd >= 0) {
            system->close(writerFd);
        }
    }
    void startPresence(ReaderPresence::Mode expectedMode)
    {
        presence = std::make_unique<ReaderPresence>(system, kNode, writerFd, reports.handler());
        ASSERT_TRUE(presence->start());
        // Read after start(), because the mode depends on how the subscription to client-usage
        // events turns out.
        EXPECT_EQ(presence->mode(), expectedMode);
    }

    std::shared_ptr<FakeLoopbackSystem> system = std::make_shared<FakeLoopbackSystem>();
    int writerFd = -1;
    Reports reports;
    std::unique_ptr<ReaderPresence> presence;
};

TEST_F(ReaderPresenceTest, AListerThatOpensAndClosesQuicklyIsNoReaderButAStayingOneIs)
{
    openWriter();
    startPresence(ReaderPresence::Mode::OpenFileCount);
    // Several listings, each open for less than 15 ms.
    for (int listing = 0; listing < 3; ++listing) {
        system->holdOpen(kLister, 5, kNode);
        std::this_thread::sleep_for(10ms);
        system->release(kLister, 5);
        std::this_thread::sleep_for(50ms);
    }
    // Leaves time for a late report: that nothing comes can only be shown by waiting.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(reports.all().empty());

    system->holdOpen(kBrowser, 31, kNode);
    // Compares the whole list, so a repeated or extra report fails the test too.
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
    system->release(kBrowser, 31);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true, false}; }));
}

TEST_F(ReaderPresenceTest, OnlyOurOwnWriterIsLeftOutOfTheCount)
{
    openWriter();
    // The writer's own open is in /proc/<our pid>/fd like any other.
    EXPECT_EQ(system->readLink("/proc/4242/fd/" + std::to_string(writerFd)),
              std::optional<std::string>(kNode));
    presence = std::make_unique<ReaderPresence>(system, kNode, writerFd, reports.handler());
    // The presence is not started here, since countHolders() can be asked directly.
    EXPECT_EQ(presence->countHolders(), 0);
    // Another descriptor of this process on the node is a reader.
    system->holdOpen(FakeLoopbackSystem::kOwnProcess, writerFd + 100, kNode);
    // Only the writer's own descriptor is left out, not the whole process, so another one under
    // the same pid counts.
    EXPECT_EQ(presence->countHolders(), 1);
    system->holdOpen(kBrowser, 31, kNode);
    system->holdOpen(kBrowser, 32, kNode);
    // Three descriptors besides the writer's, but two processes: this one and the browser.
    EXPECT_EQ(presence->countHolders(), 2); // processes, not descriptors
}

TEST_F(ReaderPresenceTest, MergedEventsDoNotMakeAReaderDisappear)
{
    openWriter();
    startPresence(ReaderPresence::Mode::OpenFileCount);
    // Two browsers open at once: inotify merges the two opens into one.
    system->holdOpen(kBrowser, 31, kNode);
    // The second open changes the links under /proc but queues no event, so only a real count can
    // reveal this reader.
    system->holdOpen(kBrowser + 1, 31, kNode, false);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
    // One open event, one close event, and still a reader.
    system->release(kBrowser, 31);
    std::this_thread::sleep_for(700ms);
    // A presence that subtracted closes from opens would reach zero here and report false.
    EXPECT_EQ(reports.all(), std::vector<bool>{true});
    system->release(kBrowser + 1, 31);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true, false}; }));
}

TEST_F(ReaderPresenceTest, AReaderThatHeldTheNodeBeforeTheStartIsFound)
{
    openWriter();
    system->holdOpen(kBrowser, 31, kNode);
    // The open came before the watch existed, so no event announces it. Starting must itself lead
    // to a count.
    startPresence(ReaderPresence::Mode::OpenFileCount);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
}

TEST_F(ReaderPresenceTest, ClientUsageEventsAreBelievedAtOnceWhereTheModuleSendsThem)
{
    openWriter({.hasClientUsageEvents = true});
    startPresence(ReaderPresence::Mode::ClientUsageEvents);
    // Opens alone say nothing in this mode: only streaming readers count.
    system->holdOpen(kLister, 5, kNode);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(reports.all().empty()); // the initial count was 0
    system->queueClientUsage(kNode, 1);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
    // Going from 1 to 2 leaves a reader present and must add no second true. Three events
    // therefore give two reports.
    system->queueClientUsage(kNode, 2);
    system->queueClientUsage(kNode, 0);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true, false}; }));
}

TEST_F(ReaderPresenceTest, ASubscriptionWithoutTheInitialEventFallsBackToCountingOpenFiles)
{
    // The subscription itself succeeds, so success alone must not select the event mode. Without
    // the initial event the presence would wait for reports that never come.
    openWriter({.hasClientUsageEvents = true, .isSilentAfterSubscribing = true});
    startPresence(ReaderPresence::Mode::OpenFileCount);
    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
}

TEST_F(ReaderPresenceTest, ANodeThatCannotBeWatchedIsReported)
{
    // No such node: neither the subscription nor the watch works.
    presence = std::make_unique<ReaderPresence>(system, "/dev/video99", -1, reports.handler());
    // No writer was opened in this test, so -1 was passed as its descriptor and TearDown has
    // nothing to close.
    EXPECT_FALSE(presence->start());
}

} // namespace
} // namespace orvello::v4l2loopback
