/*
 * Puts messages and buffer memfds on one socket while keeping the exporter's record in step with
 * what the peer was sent. sendFrame() books the frame in the record first, then sends what the
 * plan asks for, and takes the booking back at the first step that fails. The peer's answers come
 * in through release() and forget(). One lock covers both socket and record, and after close()
 * nothing more is sent.
 */
#include "cmio/detail/BufferSender.h"

#include "foundation/Mutex.h"

#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace orvello::cmio::detail {

// The descriptor number is read before the move because socketDescriptor_ is declared ahead of
// socket_. It keeps that number after close().
BufferSender::BufferSender(media::UniqueFd socket, std::size_t maxBuffers, std::size_t maxHolds)
    : socketDescriptor_(socket.get()), socket_(std::move(socket)), exporter_(maxBuffers, maxHolds)
{
}

SendResult BufferSender::send(const protocol::Message& message)
{
    MutexLock lock(lock_);
    if (!socket_) {
        return SendResult::Closed;
    }
    return sendMessage(socket_.get(), message);
}

void BufferSender::sendOrShutDown(const protocol::Message& message)
{
    MutexLock lock(lock_);
    if (socket_ && sendMessage(socket_.get(), message) == SendResult::WouldBlock) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

BufferSender::FrameResult BufferSender::sendFrame(const media::PixelBufferRef& buffer,
                                                  const protocol::Message& frame,
                                                  int sendRoomMargin)
{
    MutexLock lock(lock_);
    if (!socket_) {
        return FrameResult::Closed;
    }
    // Tested before prepareSend(), so there is no hold to take back when the peer lags behind.
    if (sendRoomMargin > 0 && !hasSendRoom(socket_.get(), sendRoomMargin)) {
        return FrameResult::NoRoom;
    }
    const auto plan = exporter_.prepareSend(buffer);
    if (!plan.isAccepted) {
        return FrameResult::Refused;
    }
    for (const std::uint64_t retired : plan.retire) {
        if (sendMessage(socket_.get(), protocol::Message{0, protocol::BufferRetire{retired}}) !=
            SendResult::Sent) {
            // A buffer that still needed announcing is unknown to the peer, so it is forgotten
            // too; one announced earlier stays known and loses only this hold.
            exporter_.cancelSend(buffer->id(), !plan.needsAnnounce);
            return FrameResult::RetireFailed;
        }
    }
    if (plan.needsAnnounce) {
        const media::UniqueFd memfd = readOnlyDuplicate(buffer->fileDescriptor());
        const protocol::BufferAnnounce announce{
            buffer->id(),
            protocol::FrameFormat{buffer->pixelFormat(), buffer->width(), buffer->height()},
            std::uint32_t(buffer->bytesPerRow())};
        if (!memfd || sendMessage(socket_.get(), protocol::Message{0, announce}, memfd.get()) !=
                          SendResult::Sent) {
            exporter_.cancelSend(buffer->id(), false);
            return FrameResult::Failed;
        }
    }
    if (sendMessage(socket_.get(), frame) != SendResult::Sent) {
        // By now the peer knows the buffer, from this call or an earlier one, so only the hold is
        // undone and the next frame needs no announcement.
        exporter_.cancelSend(buffer->id(), true);
        return FrameResult::Failed;
    }
    return FrameResult::Sent;
}

// Locals are destroyed in reverse order, so `dropped` must be declared before the lock to outlive
// it.
void BufferSender::release(std::uint64_t bufferId, std::uint32_t count)
{
    std::vector<media::PixelBufferRef> dropped; // released after the lock
    MutexLock lock(lock_);
    dropped = exporter_.release(bufferId, count);
}

void BufferSender::forget(std::uint64_t bufferId)
{
    std::vector<media::PixelBufferRef> dropped; // released after the lock
    MutexLock lock(lock_);
    dropped = exporter_.forget(bufferId);
}

void BufferSender::shutDown()
{
    MutexLock lock(lock_);
    if (socket_) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

void BufferSender::close()
{
    std::vector<media::PixelBufferRef> dropped; // released after the lock
    MutexLock lock(lock_);
    socket_.reset();
    dropped = exporter_.clear();
}

bool BufferSender::isOpen() const
{
    MutexLock lock(lock_);
    return socket_.isValid();
}

bool BufferSender::hasPeerHungUp() const
{
    MutexLock lock(lock_);
    if (!socket_) {
        return true;
    }
    // The zero timeout makes this a check that does not wait. POLLRDHUP has to be asked for, while
    // poll reports POLLHUP and POLLERR unasked.
    pollfd state{socket_.get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

} // namespace orvello::cmio::detail
