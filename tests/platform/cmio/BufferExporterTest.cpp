/*
 * Checks the bookkeeping that decides whether a pixel buffer may go to a peer, whether it must be
 * announced first, and which older buffers to retire. The tests drive an exporter directly through
 * prepareSend(), release() and cancelSend(), with no socket involved. The first constructor
 * argument bounds the known buffers, the second the frames held at once.
 */
#include "cmio/detail/BufferExporter.h"

#include <gtest/gtest.h>
#include <vector>

namespace orvello::cmio::detail {
namespace {

media::PixelBufferRef makeBuffer()
{
    return media::PixelBuffer::create(16, 16, media::kPixelFormat32BGRA);
}

TEST(BufferExporterTest, AnnouncesOnceAndHoldsUntilReleased)
{
    BufferExporter exporter(4, 8);
    auto buffer = makeBuffer();
    const std::weak_ptr<media::PixelBuffer> weak = buffer;
    auto plan = exporter.prepareSend(buffer);
    EXPECT_TRUE(plan.isAccepted);
    EXPECT_TRUE(plan.needsAnnounce);
    plan = exporter.prepareSend(buffer);
    EXPECT_TRUE(plan.isAccepted);
    EXPECT_FALSE(plan.needsAnnounce);
    EXPECT_EQ(exporter.heldFrames(), 2u);
    const std::uint64_t id = buffer->id();
    buffer.reset();
    EXPECT_FALSE(weak.expired()); // the peer holds two frames of it
    // Two frames are out, so giving one back frees nothing yet.
    EXPECT_TRUE(exporter.release(id, 1).empty());
    EXPECT_EQ(exporter.release(id, 5).size(), 1u); // over-release is clamped
    EXPECT_EQ(exporter.heldFrames(), 0u);
}

TEST(BufferExporterTest, RetiresTheLeastRecentlyUsedUnheldBufferWhenFull)
{
    BufferExporter exporter(2, 8);
    auto a = makeBuffer();
    auto b = makeBuffer();
    auto c = makeBuffer();
    exporter.prepareSend(a);
    exporter.prepareSend(b);
    // Both buffers must be unheld here, or the third send would find nothing to retire and be
    // refused.
    exporter.release(a->id(), 1);
    exporter.release(b->id(), 1);
    exporter.prepareSend(b); // b is now the more recently used
    exporter.release(b->id(), 1);
    const auto plan = exporter.prepareSend(c);
    ASSERT_TRUE(plan.isAccepted);
    ASSERT_EQ(plan.retire.size(), 1u);
    EXPECT_EQ(plan.retire[0], a->id());
    EXPECT_EQ(exporter.knownBuffers(), 2u);
}

TEST(BufferExporterTest, RefusesWhenEveryKnownBufferIsHeldOrTooManyFramesAre)
{
    BufferExporter exporter(2, 3);
    auto a = makeBuffer();
    auto b = makeBuffer();
    exporter.prepareSend(a);
    exporter.prepareSend(b);
    EXPECT_FALSE(exporter.prepareSend(makeBuffer()).isAccepted);
    // One frame of each buffer is out; this makes three, the limit, so even an already known
    // buffer is refused next.
    exporter.prepareSend(a);
    EXPECT_FALSE(exporter.prepareSend(a).isAccepted); // three frames held
}

TEST(BufferExporterTest, DestroyedBuffersAreRetiredAtTheNextSend)
{
    BufferExporter exporter(4, 8);
    auto a = makeBuffer();
    const std::uint64_t id = a->id();
    exporter.prepareSend(a);
    // A held frame would keep the buffer alive past the reset below, and nothing would be retired.
    exporter.release(id, 1);
    a.reset();
    const auto plan = exporter.prepareSend(makeBuffer());
    ASSERT_EQ(plan.retire.size(), 1u);
    EXPECT_EQ(plan.retire[0], id);
}

TEST(BufferExporterTest, CancelledFirstSendForgetsTheBuffer)
{
    BufferExporter exporter(4, 8);
    auto a = makeBuffer();
    exporter.prepareSend(a);
    exporter.cancelSend(a->id(), false);
    EXPECT_EQ(exporter.knownBuffers(), 0u);
    // Unlike a repeated send, this one must announce again, because the cancel dropped the buffer.
    EXPECT_TRUE(exporter.prepareSend(a).needsAnnounce);
}

} // namespace
} // namespace orvello::cmio::detail
