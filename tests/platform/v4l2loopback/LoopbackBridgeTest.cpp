#include "v4l2loopback/LoopbackBridge.h"

#include "Eventually.h"
#include "FakeLoopbackSystem.h"
#include "v4l2loopback/LoopbackPublisher.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace orvello::v4l2loopback {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeLoopbackSystem;

constexpr const char* kNode = "/dev/video10";
constexpr pid_t kBrowser = 900;

// The stream side: records attaches and detaches, and can refuse.
class FakeStream {
public:
    // Both callbacks capture this, so the FakeStream must outlive every bridge that was given its
    // attachment.
    LoopbackBridge::Attachment attachment()
    {
        return {[this](const std::shared_ptr<cmio::OutputStreamReader>& reader) {
                    std::lock_guard guard(lock_);
                    // Counted before the refusal check, so attaches() includes refused attempts.
                    // The refusal test relies on this to see 1 and later 2.
                    ++attaches_;
                    if (isRefusing_) {
                        return false;
                    }
                    reader_ = reader;
                    return true;
                },
                [this](const std::shared_ptr<cmio::OutputStreamReader>& reader) {
                    std::lock_guard guard(lock_);
                    ++detaches_;
                    // A detach must name the reader that was attached. After a refused first
                    // attach reader_ is still null, so a detach with a real reader would fail
                    // here.
                    EXPECT_EQ(reader, reader_);
                    reader_.reset();
                }};
    }
    void setRefusing(bool isRefusing)
    {
        std::lock_guard guard(lock_);
        isRefusing_ = isRefusing;
    }
    int attaches() const
    {
        std::lock_guard guard(lock_);
        return attaches_;
    }
    int detaches() const
    {
        std::lock_guard guard(lock_);
        return detaches_;
    }
    std::shared_ptr<cmio::OutputStreamReader> reader() const
    {
        std::lock_guard guard(lock_);
        return reader_;
    }
    // What the extension's forwarding loop does with a frame.
    void send(const media::SampleBufferRef& frame)
    {
        // reader() returns a copy and lets go of the lock, so the call below runs unlocked. A
        // detach may then happen meanwhile without a deadlock, and the copy keeps the reader alive
        // until the call returns.
        if (const auto attached = reader()) {
            attached->streamDidSendSampleBuffer(frame, cmio::StreamDiscontinuityFlags{}, 1);
        }
    }

private:
    mutable std::mutex lock_;
    int attaches_ = 0;
    int detaches_ = 0;
    bool isRefusing_ = false;
    std::shared_ptr<cmio::OutputStreamReader> reader_;
};

media::SampleBufferRef whiteFrame()
{
    auto pixels = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    // Fills by bytesPerRow rather than by width, so any row padding is covered too. Every B, G, R
    // and A byte becomes 255, which is opaque white.
    std::fill(pixels->baseAddress(), pixels->baseAddress() + pixels->bytesPerRow() * 1080, 255);
    return std::make_shared<media::SampleBuffer>(pixels, true, nullptr, media::SampleTimingInfo{});
}

class LoopbackBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { system->addNode(kNode); }
    std::unique_ptr<LoopbackBridge> makeBridge()
    {
        // Short fixed intervals make idle frames come quickly, whatever the defaults are.
        LoopbackBridge::Options options;
        options.idleIntervalWithReader = 20ms;
        options.idleIntervalWithoutReader = 50ms;
        return std::make_unique<LoopbackBridge>(system, kNode, stream.attachment(), options);
    }

    std::shared_ptr<FakeLoopbackSystem> system = std::make_shared<FakeLoopbackSystem>();
    // Bridges are local to the test bodies, so they are gone before this member and the callbacks
    // that point into it.
    FakeStream stream;
};

TEST_F(LoopbackBridgeTest, AReaderOfTheNodeIsOneReaderOfTheStreamWhileItStays)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    // The first frame is written at once, so readers see the device.
    EXPECT_GE(system->record(kNode).writes, 1u);
    // The bridge's own open of the node must not count as a reader, so nothing is attached yet.
    EXPECT_EQ(stream.attaches(), 0);

    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return bridge->isAttached(); }));
    EXPECT_EQ(stream.attaches(), 1);

    stream.send(whiteFrame());
    // The idle frames written meanwhile are not in framesWritten(), so one sent frame gives
    // exactly 1.
    ASSERT_TRUE(eventually([&] { return bridge->framesWritten() == 1; }));
    // White luma among the writes, not only the idle black.
    const auto firstBytes = system->record(kNode).firstBytes;
    // Looks through all writes because an idle frame may already have followed the white one, and
    // lastWrite would then be black. White comes out at a luma of about 235 and idle black at 16,
    // so 234 leaves one step for rounding.
    EXPECT_NE(std::find_if(firstBytes.begin(), firstBytes.end(),
                           [](std::uint8_t luma) { return luma >= 234; }),
              firstBytes.end());

    system->release(kBrowser, 31);
    ASSERT_TRUE(eventually([&] { return !bridge->isAttached(); }));
    EXPECT_EQ(stream.detaches(), 1);
    EXPECT_EQ(stream.attaches(), 1);
}

TEST_F(LoopbackBridgeTest, WritesTheIdleFrameWhileNoFrameComes)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    // Taken after start(), which has already written a frame, so the three further writes show
    // that the idle frame is repeated.
    const auto before = system->record(kNode).writes;
    ASSERT_TRUE(eventually([&] { return system->record(kNode).writes >= before + 3; }));
    EXPECT_EQ(system->record(kNode).lastWrite.at(0), 16);
    EXPECT_EQ(bridge->framesWritten(), 0u);
}

// A camera slower than the idle interval: the writes between its frames
// repeat the newest picture, never black once one has been written; a new
// reader's stream starts black again.
TEST_F(LoopbackBridgeTest, BetweenSlowFramesTheNewestFrameIsRepeatedNotBlack)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return bridge->isAttached(); }));
    std::this_thread::sleep_for(60ms);
    const auto beforeFirstFrame = system->record(kNode).firstBytes.size();
    for (int frame = 0; frame < 3; ++frame) {
        stream.send(whiteFrame());
        std::this_thread::sleep_for(70ms); // several idle intervals of 20 ms
    }
    ASSERT_TRUE(eventually([&] { return bridge->framesWritten() == 3; }));
    const auto firstBytes = system->record(kNode).firstBytes;
    ASSERT_GT(firstBytes.size(), beforeFirstFrame + 6);
    EXPECT_EQ(firstBytes[beforeFirstFrame - 1], 16); // black before the first frame
    const auto firstWhite =
        std::find_if(firstBytes.begin() + std::ptrdiff_t(beforeFirstFrame), firstBytes.end(),
                     [](std::uint8_t luma) { return luma >= 234; });
    ASSERT_NE(firstWhite, firstBytes.end());
    const auto black = std::count(firstWhite, firstBytes.end(), std::uint8_t(16));
    EXPECT_EQ(black, 0) << "black writes after the first frame, of "
                        << (firstBytes.end() - firstWhite);

    system->release(kBrowser, 31);
    ASSERT_TRUE(eventually([&] { return !bridge->isAttached(); }));
    system->holdOpen(kBrowser, 32, kNode);
    ASSERT_TRUE(eventually([&] { return bridge->isAttached(); }));
    const auto arrived = system->record(kNode).writes;
    ASSERT_TRUE(eventually([&] { return system->record(kNode).writes >= arrived + 2; }));
    EXPECT_EQ(system->record(kNode).lastWrite.at(0), 16);
}

TEST_F(LoopbackBridgeTest, DestroyingTheBridgeDetachesItsReaderAndClosesTheNode)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return bridge->isAttached(); }));
    // Destruction has to finish the detach and the close before it returns: the checks below
    // follow directly, without eventually().
    bridge.reset();
    EXPECT_EQ(stream.detaches(), 1);
    EXPECT_FALSE(stream.reader());
    const auto record = system->record(kNode);
    EXPECT_EQ(record.opens, record.closes);
}

TEST_F(LoopbackBridgeTest, ARefusedAttachIsTriedAgainWhenTheNextReaderComes)
{
    stream.setRefusing(true);
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    system->holdOpen(kBrowser, 31, kNode);
    ASSERT_TRUE(eventually([&] { return stream.attaches() == 1; }));
    EXPECT_FALSE(bridge->isAttached());
    system->release(kBrowser, 31);
    // That no detach comes cannot be waited for with eventually(), so a fixed time has to pass. It
    // also lets the bridge notice the release, so that the next open looks like a new arrival.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stream.detaches(), 0); // nothing was attached

    stream.setRefusing(false);
    system->holdOpen(kBrowser, 32, kNode);
    ASSERT_TRUE(eventually([&] { return bridge->isAttached(); }));
    // One refused attempt and one accepted, so there was no repeated trying in between.
    EXPECT_EQ(stream.attaches(), 2);
}

TEST_F(LoopbackBridgeTest, ANodeThatStopsTakingFramesFailsTheBridge)
{
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->start());
    // No reader is attached here, so it is the writing of idle frames that runs into the error.
    system->setWriteError(kNode, ENODEV);
    ASSERT_TRUE(eventually([&] { return bridge->hasFailed(); }));
}

TEST_F(LoopbackBridgeTest, ANodeThatCannotBeOpenedDoesNotStart)
{
    auto fake = std::make_shared<FakeLoopbackSystem>();
    // Needs its own fake, since the fixture's node opens normally.
    fake->addNode(kNode, {.openError = EACCES});
    LoopbackBridge bridge(fake, kNode, stream.attachment());
    EXPECT_FALSE(bridge.start());
}

TEST(LoopbackPublisherTest, PicksUpADeviceThatAppearsLaterAndDropsOneThatFails)
{
    auto system = std::make_shared<FakeLoopbackSystem>();
    LoopbackPublisher::Options options;
    options.checkInterval = 20ms;
    options.retryInterval = 20ms;
    // What the device publishes as its loopback node, in order.
    std::mutex announcedLock;
    std::vector<std::optional<std::string>> announced;
    const auto announcements = [&] {
        std::lock_guard guard(announcedLock);
        return announced;
    };
    options.devicePathChanged = [&](const std::optional<std::string>& path) {
        std::lock_guard guard(announcedLock);
        announced.push_back(path);
    };
    // No reader comes in this test, so the stream is never reached.
    auto publisher = std::make_unique<LoopbackPublisher>(nullptr, system, options);
    LoopbackPublisher& published = *publisher;
    published.start();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(published.devicePath());
    EXPECT_TRUE(announcements().empty());

    system->addVideo4LinuxName("video0", "Integrated Camera");
    system->addVideo4LinuxName("video10", "Orvello Camera");
    system->addNode(kNode);
    ASSERT_TRUE(
        eventually([&] { return published.devicePath() == std::optional<std::string>(kNode); }));
    EXPECT_EQ(system->record(kNode).opens, 1);
    EXPECT_FALSE(published.isReaderAttached());
    EXPECT_EQ(announcements(), (std::vector<std::optional<std::string>>{kNode}));

    system->setWriteError(kNode, EIO);
    ASSERT_TRUE(eventually([&] { return system->record(kNode).closes >= 1; }));
    system->setWriteError(kNode, 0);
    // It may have been tried again (and refused) before the error cleared.
    ASSERT_TRUE(eventually([&] { return system->record(kNode).opens >= 2; }));
    ASSERT_TRUE(
        eventually([&] { return published.devicePath() == std::optional<std::string>(kNode); }));
    // Dropped, then found again; and nothing once the publisher is gone.
    publisher.reset();
    EXPECT_EQ(announcements(),
              (std::vector<std::optional<std::string>>{kNode, std::nullopt, kNode, std::nullopt}));
}

} // namespace
} // namespace orvello::v4l2loopback
