/*
 * Keeps one peer's buffer ids paired with their mapped buffers. announce() adds an entry, find()
 * looks it up when a frame names the id, and retire() takes it out to make room.
 */
#include "cmio/detail/BufferImporter.h"

namespace orvello::cmio::detail {

BufferImporter::BufferImporter(std::size_t maxBuffers) : maxBuffers_(maxBuffers)
{
}

Status BufferImporter::announce(const protocol::BufferAnnounce& announcement, media::UniqueFd memfd)
{
    // Checked before mapping, so a refusal leaves the table as it was. With maxBuffers 4 and four
    // entries, a fifth announcement is refused until one is retired.
    if (buffers_.count(announcement.bufferId) != 0 || buffers_.size() >= maxBuffers_) {
        return kStatusIllegalOperation;
    }
    auto buffer = media::PixelBuffer::adopt(
        std::move(memfd), announcement.format.width, announcement.format.height,
        announcement.format.codecType, announcement.bytesPerRow);
    if (!buffer) {
        return kStatusBadObject;
    }
    buffers_.emplace(announcement.bufferId, std::move(buffer));
    return kStatusOk;
}

void BufferImporter::retire(std::uint64_t bufferId)
{
    buffers_.erase(bufferId);
}

media::PixelBufferRef BufferImporter::find(std::uint64_t bufferId) const
{
    const auto it = buffers_.find(bufferId);
    return it == buffers_.end() ? nullptr : it->second;
}

} // namespace orvello::cmio::detail
