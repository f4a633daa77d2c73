/*
 * Gives the entries of a PropertyDictionary typed getters and setters for the stream keys. It adds
 * no data of its own: each accessor works on the inherited dictionary, and an empty optional
 * stands for a property without a value.
 */
#pragma once

#include "cmio/provider/PropertyDictionary.h"
#include "media/MediaTime.h"

#include <cstdint>
#include <optional>

namespace orvello::cmio {

// A stream's answer to a properties request, or a request to set some.
// Value type.
class StreamProperties : public PropertyDictionary {
public:
    using PropertyDictionary::PropertyDictionary;

    // Returned as the dictionary has it, with no range check: a negative index or one past the
    // last format reaches the caller.
    std::optional<std::int64_t> activeFormatIndex() const
    {
        return integerValue(kPropertyStreamActiveFormatIndex);
    }
    void setActiveFormatIndex(std::optional<std::int64_t> index);

    std::optional<media::MediaTime> frameDuration() const
    {
        return timeValue(kPropertyStreamFrameDuration);
    }
    void setFrameDuration(std::optional<media::MediaTime> duration);

    std::optional<media::MediaTime> maxFrameDuration() const
    {
        return timeValue(kPropertyStreamMaxFrameDuration);
    }
    void setMaxFrameDuration(std::optional<media::MediaTime> duration);

    // Nothing also when the stored integer is negative or above 4294967295, so a caller can't tell
    // that from a missing entry.
    std::optional<std::uint32_t> sinkBufferQueueSize() const;
    void setSinkBufferQueueSize(std::optional<std::uint32_t> size);

    std::optional<std::uint32_t> sinkBuffersRequiredForStartup() const;
    void setSinkBuffersRequiredForStartup(std::optional<std::uint32_t> count);

    std::optional<std::uint32_t> sinkBufferUnderrunCount() const;
    void setSinkBufferUnderrunCount(std::optional<std::uint32_t> count);

    std::optional<bool> sinkEndOfData() const;
    void setSinkEndOfData(std::optional<bool> isEndOfData);
};

} // namespace orvello::cmio
