#pragma once

#include "media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace orvello::cmio::detail {

// The sending side's record of the pixel buffers one peer knows: which
// buffers it has been told about (their memfd went over once, frames refer
// to them by id) and how many frames of each it holds. While the peer holds
// a frame of a buffer, the record holds the buffer, so a pool cannot hand it
// out again; the peer's release lets it go.
//
// At most maxBuffers buffers are known at a time: telling the peer about
// another first retires (tells the peer to forget) a known buffer that it
// does not hold, the least recently used one. At most maxHolds frames are
// held by the peer at a time. Buffers that have been destroyed are retired
// at the next send.
//
// Not thread-safe: owned by a connection's BufferSender, which uses it only
// under its lock, on whichever thread is sending.
class BufferExporter {
public:
    BufferExporter(std::size_t maxBuffers, std::size_t maxHolds);

    struct Plan {
        bool isAccepted = false;           // the frame may be sent
        bool needsAnnounce = false;        // send the memfd first
        std::vector<std::uint64_t> retire; // tell the peer to forget these first
    };

    // Records one more frame of the buffer held by the peer, if the limits
    // allow. The peer must then be sent the retirements, the announcement if
    // asked for, and the frame, in that order.
    Plan prepareSend(const media::PixelBufferRef& buffer);

    // Undoes prepareSend() when the frame could not be sent after all; with
    // wasAnnounced false the buffer is also forgotten (the peer never heard
    // of it).
    void cancelSend(std::uint64_t bufferId, bool wasAnnounced);

    // The peer let go of `count` frames of the buffer (more than it held is
    // clamped). Returns the buffers no longer held, for the caller to drop
    // outside its lock.
    std::vector<media::PixelBufferRef> release(std::uint64_t bufferId, std::uint32_t count);

    // The peer refused the buffer: forget it, dropping its holds.
    std::vector<media::PixelBufferRef> forget(std::uint64_t bufferId);

    // Forgets everything (the connection ended); returns the buffers held.
    std::vector<media::PixelBufferRef> clear();

    std::size_t knownBuffers() const { return entries_.size(); }
    std::size_t heldFrames() const { return totalHolds_; }

private:
    struct Entry {
        std::weak_ptr<const void> lifetime;
        media::PixelBufferRef held;
        std::uint32_t holds = 0;
        std::uint64_t lastUse = 0;
    };

    const std::size_t maxBuffers_;
    const std::size_t maxHolds_;
    std::map<std::uint64_t, Entry> entries_;
    std::size_t totalHolds_ = 0;
    std::uint64_t useCounter_ = 0;
};

} // namespace orvello::cmio::detail
