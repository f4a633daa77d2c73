#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/Protocol.h"
#include "media/PixelBuffer.h"
#include "media/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace orvello::cmio::detail {

// The receiving side's table of the pixel buffers one peer told it about:
// buffer id → the mapped memfd. At most maxBuffers at a time; the peer
// retires buffers before it announces more (see BufferExporter), and an
// announcement beyond the limit is refused.
//
// Not thread-safe: owned by a connection and used only on the thread that
// receives for it (the service's I/O thread, the application's delivery
// thread).
class BufferImporter {
public:
    explicit BufferImporter(std::size_t maxBuffers);

    // Maps the announced buffer. kStatusIllegalOperation for a known id or a
    // full table; kStatusBadObject when the descriptor is not a sealed memfd
    // that holds the announced size and format.
    Status announce(const protocol::BufferAnnounce& announcement, media::UniqueFd memfd);

    // Forgets the buffer; frames of it still held keep it mapped.
    void retire(std::uint64_t bufferId);

    // The buffer, or nothing if the peer never announced it.
    media::PixelBufferRef find(std::uint64_t bufferId) const;

    std::size_t size() const { return buffers_.size(); }
    void clear() { buffers_.clear(); }

private:
    std::size_t maxBuffers_;
    std::map<std::uint64_t, media::PixelBufferRef> buffers_;
};

} // namespace orvello::cmio::detail
