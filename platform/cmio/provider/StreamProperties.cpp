/*
 * Typed accessors for a stream's property dictionary, each mapping one property key to an optional
 * C++ value. Setters turn the value into an optional PropertyValue through integer() or time() and
 * hand it to setValue(), while the end-of-data flag goes straight to setBoolValue(). The sink
 * counts are unsigned 32-bit to callers but 64-bit integers in the dictionary, so their setters
 * widen and their getters narrow through unsigned32().
 */
#include "cmio/provider/StreamProperties.h"

namespace orvello::cmio {

namespace {

// Wraps the number for setValue(). An empty optional stays empty instead of turning into a zero.
std::optional<PropertyValue> integer(std::optional<std::int64_t> value)
{
    return value ? std::optional<PropertyValue>(*value) : std::nullopt;
}

std::optional<PropertyValue> time(std::optional<media::MediaTime> value)
{
    return value ? std::optional<PropertyValue>(*value) : std::nullopt;
}

// Narrows only what fits, so a bad number reads as missing instead of wrapping: 4294967295 comes
// back as it is, while -1 and 4294967296 both give nothing.
std::optional<std::uint32_t> unsigned32(std::optional<std::int64_t> value)
{
    if (!value || *value < 0 || *value > 0xffffffffLL) {
        return std::nullopt;
    }
    return std::uint32_t(*value);
}

} // namespace

void StreamProperties::setActiveFormatIndex(std::optional<std::int64_t> index)
{
    setValue(kPropertyStreamActiveFormatIndex, integer(index));
}

void StreamProperties::setFrameDuration(std::optional<media::MediaTime> duration)
{
    setValue(kPropertyStreamFrameDuration, time(duration));
}

void StreamProperties::setMaxFrameDuration(std::optional<media::MediaTime> duration)
{
    setValue(kPropertyStreamMaxFrameDuration, time(duration));
}

std::optional<std::uint32_t> StreamProperties::sinkBufferQueueSize() const
{
    return unsigned32(integerValue(kPropertyStreamSinkBufferQueueSize));
}

void StreamProperties::setSinkBufferQueueSize(std::optional<std::uint32_t> size)
{
    // Widening to 64 bits first keeps large sizes positive: 4294967295 stays that number and
    // passes the range check in unsigned32() when read back.
    setValue(kPropertyStreamSinkBufferQueueSize,
             integer(size ? std::optional<std::int64_t>(*size) : std::nullopt));
}

std::optional<std::uint32_t> StreamProperties::sinkBuffersRequiredForStartup() const
{
    return unsigned32(integerValue(kPropertyStreamSinkBuffersRequiredForStartup));
}

void StreamProperties::setSinkBuffersRequiredForStartup(std::optional<std::uint32_t> count)
{
    setValue(kPropertyStreamSinkBuffersRequiredForStartup,
             integer(count ? std::optional<std::int64_t>(*count) : std::nullopt));
}

std::optional<std::uint32_t> StreamProperties::sinkBufferUnderrunCount() const
{
    return unsigned32(integerValue(kPropertyStreamSinkBufferUnderrunCount));
}

void StreamProperties::setSinkBufferUnderrunCount(std::optional<std::uint32_t> count)
{
    setValue(kPropertyStreamSinkBufferUnderrunCount,
             integer(count ? std::optional<std::int64_t>(*count) : std::nullopt));
}

std::optional<bool> StreamProperties::sinkEndOfData() const
{
    return boolValue(kPropertyStreamSinkEndOfData);
}

void StreamProperties::setSinkEndOfData(std::optional<bool> isEndOfData)
{
    setBoolValue(kPropertyStreamSinkEndOfData, isEndOfData);
}

} // namespace orvello::cmio
