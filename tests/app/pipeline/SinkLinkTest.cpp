/*
 * Runs a SinkLink against a FakeSink and checks when the link connects, drops and retries. Nothing
 * here waits on a clock: frames passed to deliver() drive both counters, one for failed sends in a
 * row while connected and one for frames seen while disconnected. The fake's queueCapacity and
 * isPublished choose which of the two paths a frame takes, and the callback given to the link
 * counts announced reconnects.
 */
#include "pipeline/SinkLink.h"

#include "FakeSink.h"
#include "media/PixelBuffer.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace orvello;
using orvello::testing::FakeSink;

namespace {

class SinkLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the link is made, so that anything it resolves through this variable lands in
        // a directory that goes away with the fixture. The variable itself outlives the test, and
        // the next SetUp overwrites it.
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        sink_ = std::make_shared<FakeSink>();
        link_ = std::make_unique<SinkLink>(sink_, [this] { ++reconnects_; });
    }

    void deliver(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            link_->deliver(frame_);
        }
    }

    QTemporaryDir runtime_;
    // Shared with the link, so a test can change the fake or read its counts while the link is
    // using it.
    std::shared_ptr<FakeSink> sink_;
    std::unique_ptr<SinkLink> link_;
    int reconnects_ = 0;
    const media::PixelBufferRef frame_ =
        media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
};

} // namespace

TEST_F(SinkLinkTest, TwentyNineFailedSendsThenASuccessKeepTheConnection)
{
    sink_->queueCapacity = 1;
    link_->open();
    ASSERT_TRUE(link_->isConnected());
    deliver(); // fills the queue
    // The queue holds one frame and nothing drains it, so each of these sends fails, one short of
    // the limit of 30.
    deliver(29);
    EXPECT_EQ(link_->failedSendCounterForTesting(), 29);
    sink_->queue->dequeue();
    deliver();
    EXPECT_EQ(link_->failedSendCounterForTesting(), 0);
    EXPECT_TRUE(link_->isConnected());
    EXPECT_EQ(sink_->stops, 0);

    // Thirty failures in a row drop the connection.
    deliver(30);
    EXPECT_FALSE(link_->isConnected());
    EXPECT_EQ(sink_->stops, 1);
    EXPECT_EQ(link_->failedSendCounterForTesting(), 0);
    EXPECT_EQ(reconnects_, 0) << "the connection made at open is not a reconnect";
}

TEST_F(SinkLinkTest, WhileDisconnectedEverySixtiethFrameTriesAgain)
{
    sink_->isPublished = false;
    link_->open(); // one attempt at the start
    EXPECT_EQ(sink_->deviceLookups, 1);
    deliver(59);
    EXPECT_EQ(sink_->deviceLookups, 1);
    EXPECT_EQ(link_->reconnectFrameCounterForTesting(), 59);
    deliver();
    EXPECT_EQ(sink_->deviceLookups, 2);
    EXPECT_EQ(link_->reconnectFrameCounterForTesting(), 0);
    EXPECT_EQ(reconnects_, 0) << "a failed attempt is not announced";

    sink_->isPublished = true;
    deliver(59);
    EXPECT_FALSE(link_->isConnected());
    deliver();
    EXPECT_EQ(sink_->deviceLookups, 3);
    EXPECT_TRUE(link_->isConnected());
    EXPECT_EQ(reconnects_, 1);
    // Fatal on null, because the next line dereferences the queue.
    ASSERT_NE(sink_->queue, nullptr);
    EXPECT_EQ(sink_->queue->count(), 1) << "the frame that connected is sent";

    // Five frames cannot reach 30 failures even if the queue is full, so the link stays up.
    deliver(5);
    EXPECT_EQ(reconnects_, 1) << "announced once";
}

// A new capture starts the count afresh: a retry is due 60 frames after the
// start, whatever the last capture counted; close always disconnects.
TEST_F(SinkLinkTest, OpeningStartsBothCountsAfreshAndClosingDisconnects)
{
    sink_->queueCapacity = 1;
    link_->open();
    deliver(11); // one sent, ten failed
    EXPECT_EQ(link_->failedSendCounterForTesting(), 10);
    link_->close();
    EXPECT_FALSE(link_->isConnected());
    EXPECT_EQ(sink_->stops, 1);

    sink_->isPublished = false;
    deliver(30);
    EXPECT_EQ(link_->reconnectFrameCounterForTesting(), 30);
    link_->open();
    EXPECT_EQ(link_->reconnectFrameCounterForTesting(), 0);
    EXPECT_EQ(link_->failedSendCounterForTesting(), 0);
    // Read after open(), which makes a lookup of its own that must not count as the retry.
    const int lookups = sink_->deviceLookups;
    deliver(59);
    EXPECT_EQ(sink_->deviceLookups, lookups);
    deliver();
    EXPECT_EQ(sink_->deviceLookups, lookups + 1);
}
