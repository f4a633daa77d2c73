/*
 * Checks what a sender really puts on its socket: retirements, announcements with their
 * descriptor, and frames, in an order the peer can follow. Each test sends through sender_ and
 * then reads the other end of the pair with received(), so both sides run in one thread. The tests
 * also follow a weak pointer to the pixel buffer to see how long the sender keeps it alive.
 * Closing either end shows how failures are reported.
 */
#include "cmio/detail/BufferSender.h"

#include "cmio/detail/MessageSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <vector>

namespace orvello::cmio::detail {
namespace {

using FrameResult = BufferSender::FrameResult;

media::PixelBufferRef makeBuffer()
{
    return media::PixelBuffer::create(16, 16, media::kPixelFormat32BGRA);
}

// Takes the id and format from the buffer itself, so the message names the same buffer that
// sendFrame() is given beside it.
protocol::Message frameOf(const media::PixelBufferRef& buffer)
{
    protocol::OutputFrame frame;
    frame.streamId = 7;
    frame.bufferId = buffer->id();
    frame.format = protocol::FrameFormat{buffer->pixelFormat(), buffer->width(), buffer->height()};
    return protocol::Message{0, frame};
}

// A sender on one end of a socket pair; the test reads what it sent from the
// other end, as the peer would.
class BufferSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        // SOCK_SEQPACKET keeps message boundaries, so one receive yields one message.
        // SOCK_NONBLOCK lets received() stop at an empty socket instead of waiting forever.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        peer_ = media::UniqueFd(ends[1]);
        // The limits are one known buffer and four held frames. The tests below count on both: a
        // second buffer forces a retirement, and a fifth frame is refused.
        sender_ = std::make_unique<BufferSender>(media::UniqueFd(ends[0]), 1, 4);
    }

    // Every message waiting at the peer, in order.
    std::vector<ReceivedMessage> received()
    {
        std::vector<ReceivedMessage> messages;
        for (;;) {
            ReceivedMessage message;
            // An empty socket, a closed one and an error all end the loop alike, so a test sees a
            // failure only as a shorter list.
            if (receiveMessage(peer_.get(), buffer_, message) != ReceiveResult::Packet) {
                return messages;
            }
            messages.push_back(std::move(message));
        }
    }

    media::UniqueFd peer_;
    std::vector<std::uint8_t> buffer_;
    std::unique_ptr<BufferSender> sender_;
};

TEST_F(BufferSenderTest, SendsRetirementsThenTheAnnouncementThenTheFrame)
{
    const auto first = makeBuffer();
    ASSERT_EQ(sender_->sendFrame(first, frameOf(first)), FrameResult::Sent);
    auto messages = received();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<protocol::BufferAnnounce>(messages[0].message.payload));
    // The announcement carries the descriptor of the buffer's memory; later frames refer to the
    // buffer by id alone.
    EXPECT_EQ(messages[0].fileDescriptors.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::OutputFrame>(messages[1].message.payload));

    // The peer may know one buffer: a second one first retires the first,
    // once the peer let go of its frame.
    sender_->release(first->id(), 1);
    const auto second = makeBuffer();
    ASSERT_EQ(sender_->sendFrame(second, frameOf(second)), FrameResult::Sent);
    messages = received();
    ASSERT_EQ(messages.size(), 3u);
    const auto* retire = std::get_if<protocol::BufferRetire>(&messages[0].message.payload);
    ASSERT_NE(retire, nullptr);
    EXPECT_EQ(retire->bufferId, first->id());
    const auto* announce = std::get_if<protocol::BufferAnnounce>(&messages[1].message.payload);
    ASSERT_NE(announce, nullptr);
    EXPECT_EQ(announce->bufferId, second->id());
    const auto* frame = std::get_if<protocol::OutputFrame>(&messages[2].message.payload);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->bufferId, second->id());

    // A known buffer goes without a second announcement.
    ASSERT_EQ(sender_->sendFrame(second, frameOf(second)), FrameResult::Sent);
    messages = received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::OutputFrame>(messages[0].message.payload));
}

TEST_F(BufferSenderTest, AFrameThatDidNotGoOutHoldsNoBuffer)
{
    auto buffer = makeBuffer();
    const std::weak_ptr<media::PixelBuffer> weak = buffer;
    peer_.reset(); // every send fails from here on
    EXPECT_EQ(sender_->sendFrame(buffer, frameOf(buffer)), FrameResult::Failed);
    // This was the last reference outside the sender. Had the failed send still counted as held,
    // the buffer would live on, since no peer is left to release it.
    buffer.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(BufferSenderTest, HeldFramesAreCountedAndFreedByTheRelease)
{
    auto buffer = makeBuffer();
    const std::weak_ptr<media::PixelBuffer> weak = buffer;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sender_->sendFrame(buffer, frameOf(buffer)), FrameResult::Sent);
    }
    // Four frames are out and none was released, so the fifth goes over the limit.
    EXPECT_EQ(sender_->sendFrame(buffer, frameOf(buffer)), FrameResult::Refused);
    const std::uint64_t id = buffer->id();
    buffer.reset();
    EXPECT_FALSE(weak.expired()); // the peer holds its frames
    // All four holds end in one call, and with the local reference already gone the buffer is
    // destroyed at once.
    sender_->release(id, 4);
    EXPECT_TRUE(weak.expired());
}

TEST_F(BufferSenderTest, NoRoomAndClosedSendNothing)
{
    const auto buffer = makeBuffer();
    // A margin larger than any socket buffer is never free.
    EXPECT_EQ(sender_->sendFrame(buffer, frameOf(buffer), 1 << 30), FrameResult::NoRoom);
    // The room is checked before anything is written; otherwise the peer would find an
    // announcement here with no frame after it.
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(sender_->hasPeerHungUp());

    sender_->close();
    EXPECT_FALSE(sender_->isOpen());
    EXPECT_TRUE(sender_->hasPeerHungUp());
    EXPECT_EQ(sender_->sendFrame(buffer, frameOf(buffer)), FrameResult::Closed);
    EXPECT_EQ(sender_->send(protocol::Message{0, protocol::BufferRetire{1}}), SendResult::Closed);
}

} // namespace
} // namespace orvello::cmio::detail
