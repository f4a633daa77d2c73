/*
 * Keeps count of which pixel buffers are announced and how many holds are outstanding on each,
 * within a limit on buffers and one on total holds. prepareSend() takes a hold and tells the
 * caller through its Plan what to announce and retire; the other methods give holds back.
 * totalHolds_ stays the sum of all entries' holds, and an entry keeps a strong reference just
 * while it has holds. No method takes a lock.
 */
#include "cmio/detail/BufferExporter.h"

#include <algorithm>

namespace orvello::cmio::detail {

BufferExporter::BufferExporter(std::size_t maxBuffers, std::size_t maxHolds)
    : maxBuffers_(maxBuffers), maxHolds_(maxHolds)
{
}

BufferExporter::Plan BufferExporter::prepareSend(const media::PixelBufferRef& buffer)
{
    Plan plan;
    if (!buffer || totalHolds_ >= maxHolds_) {
        return plan;
    }
    // Buffers that no longer exist (and so are not held) are forgotten.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.holds == 0 && it->second.lifetime.expired()) {
            plan.retire.push_back(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    const std::uint64_t id = buffer->id();
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        if (entries_.size() >= maxBuffers_) {
            auto victim = entries_.end();
            // Picks the least recently used entry without holds. With a limit of two, A held and B
            // idle, sending C retires B and announces C; if B were held too, C would be refused.
            for (auto candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
                if (candidate->second.holds == 0 &&
                    (victim == entries_.end() ||
                     candidate->second.lastUse < victim->second.lastUse)) {
                    victim = candidate;
                }
            }
            if (victim == entries_.end()) {
                return plan; // every known buffer is held: the peer must release first
            }
            plan.retire.push_back(victim->first);
            entries_.erase(victim);
        }
        it = entries_.emplace(id, Entry{buffer->lifetimeToken(), nullptr, 0, 0}).first;
        plan.needsAnnounce = true;
    }
    Entry& entry = it->second;
    entry.held = buffer;
    ++entry.holds;
    ++totalHolds_;
    entry.lastUse = ++useCounter_;
    plan.isAccepted = true;
    return plan;
}

void BufferExporter::cancelSend(std::uint64_t bufferId, bool wasAnnounced)
{
    const auto it = entries_.find(bufferId);
    if (it == entries_.end()) {
        return;
    }
    if (it->second.holds > 0) {
        --it->second.holds;
        --totalHolds_;
    }
    // Erasing the entry makes the next prepareSend() for this id ask for an announcement again. An
    // announced entry stays known and only loses its reference at zero holds.
    if (!wasAnnounced) {
        totalHolds_ -= it->second.holds;
        entries_.erase(it);
    } else if (it->second.holds == 0) {
        it->second.held.reset();
    }
}

std::vector<media::PixelBufferRef> BufferExporter::release(std::uint64_t bufferId,
                                                           std::uint32_t count)
{
    std::vector<media::PixelBufferRef> dropped;
    const auto it = entries_.find(bufferId);
    if (it == entries_.end()) {
        return dropped;
    }
    // Clamped so the unsigned counts can't wrap: a release of 5 against 2 holds gives back 2. The
    // entry stays, so sending the buffer again needs no announcement.
    const std::uint32_t released = std::min(count, it->second.holds);
    it->second.holds -= released;
    totalHolds_ -= released;
    if (it->second.holds == 0 && it->second.held) {
        dropped.push_back(std::move(it->second.held));
    }
    return dropped;
}

// Unlike release(), this drops the entry whatever its holds, taking them off the total first.
std::vector<media::PixelBufferRef> BufferExporter::forget(std::uint64_t bufferId)
{
    std::vector<media::PixelBufferRef> dropped;
    const auto it = entries_.find(bufferId);
    if (it == entries_.end()) {
        return dropped;
    }
    totalHolds_ -= it->second.holds;
    if (it->second.held) {
        dropped.push_back(std::move(it->second.held));
    }
    entries_.erase(it);
    return dropped;
}

std::vector<media::PixelBufferRef> BufferExporter::clear()
{
    std::vector<media::PixelBufferRef> dropped;
    for (auto& [id, entry] : entries_) {
        if (entry.held) {
            // Moved out before the map is cleared, so the caller decides when the references are
            // dropped.
            dropped.push_back(std::move(entry.held));
        }
    }
    entries_.clear();
    totalHolds_ = 0;
    return dropped;
}

} // namespace orvello::cmio::detail
