#include "v4l2loopback/ReaderPresence.h"

#include "Eventually.h"
#include "FakeLoopbackSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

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

TEST_F(ReaderPresenceTest, AListerThatOpensAndClosesQuicklyIsNoReaderButAStreamingOneIs)
{
    openWriter();
    startPresence(ReaderPresence::Mode::OpenFileCount);
    // Several listings, each open for less than 15 ms.
    for (int listing = 0; listing < 3; ++listing) {
        system->probeOpen(kLister, 5, kNode);
        std::this_thread::sleep_for(10ms);
        system->release(kLister, 5);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(reports.all().empty());

    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }));
    system->release(kBrowser, 31);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true, false}; }));
}

// A program that probes the camera every 750 ms (open, capabilities and
// formats, close, as call programs do), holding it longer than the settle
// time each time, is never a reader; nor is one that keeps it open without
// streaming. A reader that streams while they probe is found and its
// leaving too.
TEST_F(ReaderPresenceTest, ProbesThatHoldTheNodeWithoutStreamingAreNoReaders)
{
    openWriter();
    startPresence(ReaderPresence::Mode::OpenFileCount);
    system->probeOpen(kLister + 1, 7, kNode); // opened for later, not streaming
    const auto probe = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            system->probeOpen(kLister, 5, kNode);
            std::this_thread::sleep_for(400ms);
            system->release(kLister, 5);
            std::this_thread::sleep_for(350ms);
        }
    };
    probe(4);
    EXPECT_TRUE(reports.all().empty()) << "a probe was taken for a reader";

    system->holdOpen(kBrowser, 31, kNode);
    probe(2);
    EXPECT_EQ(reports.all(), std::vector<bool>{true});
    system->release(kBrowser, 31);
    probe(2);
    EXPECT_EQ(reports.all(), (std::vector<bool>{true, false}));
}

// A program that opened the node earlier (when it listed the cameras) starts
// streaming later without opening it again, and stops streaming without
// closing it: both are seen within the recheck interval.
TEST_F(ReaderPresenceTest, AHolderThatStartsAndStopsStreamingIsSeenWithoutAnOpenOrClose)
{
    openWriter();
    startPresence(ReaderPresence::Mode::OpenFileCount);
    system->probeOpen(kBrowser, 31, kNode);
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(reports.all().empty());
    system->startStreaming(kBrowser, kNode);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true}; }, 2s));
    system->stopStreaming(kBrowser, kNode);
    ASSERT_TRUE(eventually([&] { return reports.all() == std::vector<bool>{true, false}; }, 2s));
    EXPECT_EQ(presence->countHolders(), 1);
    EXPECT_EQ(presence->countStreamingReaders(), 0);
}

// The same rule on the kernel's /proc: a regular file stands for the node;
// this process holds it through a second descriptor, and streams once it
// maps it.
TEST(ReaderPresenceOnProcTest, AProcessThatMapsTheNodeStreamsOneThatHoldsItDoesNot)
{
    char path[] = "/tmp/orvello-presence-XXXXXX";
    const int writer = ::mkstemp(path);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::ftruncate(writer, 8192), 0);
    ReaderPresence presence(LoopbackSystem::system(), path, writer, [](bool) {});
    EXPECT_EQ(presence.countHolders(), 0);
    const int reader = ::open(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(presence.countHolders(), 1);
    EXPECT_EQ(presence.countStreamingReaders(), 0);
    void* buffer = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, reader, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    EXPECT_EQ(presence.countStreamingReaders(), 1);
    ::munmap(buffer, 8192);
    EXPECT_EQ(presence.countStreamingReaders(), 0);
    ::close(reader);
    ::close(writer);
    ::unlink(path);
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
    // Opens say nothing in this mode, streaming or not: only the kernel's
    // count of streaming readers counts.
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
