#pragma once

#include "cmio/Protocol.h"
#include "cmio/detail/BufferExporter.h"
#include "cmio/detail/MessageSocket.h"
#include "foundation/Mutex.h"
#include "media/PixelBuffer.h"
#include "media/UniqueFd.h"

#include <cstddef>
#include <cstdint>

namespace orvello::cmio::detail {

// The sending half of one connection, in either direction: the socket, the
// record of the pixel buffers the peer knows (BufferExporter), and the lock
// that keeps every message on the socket whole and in order.
//
// Thread-safe: any thread sends. Owned by the connection it sends for (a
// provider's ServiceConnection or an application's ClientConnection).
class BufferSender {
public:
    BufferSender(media::UniqueFd socket, std::size_t maxBuffers, std::size_t maxHolds);

    enum class FrameResult {
        Sent,
        Closed,       // the socket is gone
        NoRoom,       // the peer has not read enough of what it was sent
        Refused,      // the exporter's limits do not allow another frame
        Failed,       // the announcement or the frame did not go out
        RetireFailed, // a retirement did not go out: the peer's table is not ours
    };

    // Sends one message; Closed once the socket is gone.
    SendResult send(const protocol::Message& message);
    // Sends one message; a message that does not fit ends the connection
    // (both directions of the socket are shut).
    void sendOrShutDown(const protocol::Message& message);

    // Sends one frame of the buffer: first the retirements the exporter asks
    // for, then the buffer's read-only memfd if the peer does not know it
    // yet, then `frame`. With `sendRoomMargin` > 0 the frame is sent only
    // while that much of the socket's send buffer is free. Anything but Sent
    // takes back the hold the frame would have had, so the peer is never
    // counted as holding a frame it did not get.
    FrameResult sendFrame(const media::PixelBufferRef& buffer, const protocol::Message& frame,
                          int sendRoomMargin = 0);

    // The peer let go of frames of a buffer it was sent, or refused it.
    void release(std::uint64_t bufferId, std::uint32_t count);
    void forget(std::uint64_t bufferId);

    // Shuts both directions of the socket; the receiving side sees the end.
    void shutDown();
    // Closes the socket and forgets every buffer.
    void close();

    bool isOpen() const;
    // Whether the peer closed its end (the socket is gone, or poll says so).
    bool hasPeerHungUp() const;

    int socketDescriptor() const { return socketDescriptor_; }

private:
    const int socketDescriptor_;
    mutable Mutex lock_;
    media::UniqueFd socket_ GUARDED_BY(lock_);
    BufferExporter exporter_ GUARDED_BY(lock_);
};

} // namespace orvello::cmio::detail
