/*
 * Joins one client's sending side, which it hands to the BufferSender, with the receiving state
 * the I/O thread keeps. shutdown() only marks the connection and stops its socket, while close()
 * also drops the receiving state and so must run where no one else is using it.
 */
#include "cmio/detail/ServiceConnection.h"

namespace orvello::cmio::detail {

ServiceConnection::ServiceConnection(std::uint64_t connectionId, media::UniqueFd socket,
                                     ClientRef peer)
    : id(connectionId), client(std::move(peer)),
      sender_(std::move(socket), kMaxBuffersPerPeer, kMaxFramesHeldPerReader)
{
}

SendResult ServiceConnection::send(const protocol::Message& message)
{
    return sender_.send(message);
}

bool ServiceConnection::sendOutputFrame(const protocol::OutputFrame& frame,
                                        const media::PixelBufferRef& buffer)
{
    // The caller's frame stays untouched; only this copy carries the id of the buffer being sent.
    protocol::OutputFrame outgoing = frame;
    outgoing.bufferId = buffer->id();
    const auto result = sender_.sendFrame(buffer, protocol::Message{0, outgoing}, kFrameSendMargin);
    if (result == BufferSender::FrameResult::RetireFailed) {
        // The reader still maps buffers it was to forget: start over.
        shutdown();
    }
    return result == BufferSender::FrameResult::Sent;
}

void ServiceConnection::releaseExported(std::uint64_t bufferId, std::uint32_t count)
{
    sender_.release(bufferId, count);
}

void ServiceConnection::forgetExported(std::uint64_t bufferId)
{
    sender_.forget(bufferId);
}

void ServiceConnection::shutdown()
{
    // Set before the socket is shut down, so whoever is woken by that already sees the connection
    // as closed.
    isClosed_ = true;
    sender_.shutDown();
}

void ServiceConnection::close()
{
    isClosed_ = true;
    sender_.close();
    importer.clear();
    lastFormat.reset();
}

} // namespace orvello::cmio::detail
