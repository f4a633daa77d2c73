/*
 * Builds shared, read-only stream formats from a video description and its frame durations.
 * StreamFormat::create() checks the description and then has std::make_shared call the
 * constructor, which is why the constructor has to be public.
 */
#include "cmio/StreamFormat.h"

namespace orvello::cmio {

StreamFormat::StreamFormat(media::VideoFormatDescriptionRef formatDescription,
                           media::MediaTime maxFrameDuration, media::MediaTime minFrameDuration,
                           std::vector<media::MediaTime> validFrameDurations)
    : formatDescription_(std::move(formatDescription)), maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration), validFrameDurations_(std::move(validFrameDurations))
{
}

StreamFormatRef StreamFormat::create(media::VideoFormatDescriptionRef formatDescription,
                                     media::MediaTime maxFrameDuration,
                                     media::MediaTime minFrameDuration,
                                     std::vector<media::MediaTime> validFrameDurations)
{
    // Only the description is checked. The durations are stored as given, so nothing here ensures
    // that the minimum is below the maximum.
    if (!formatDescription) {
        return nullptr;
    }
    return std::make_shared<const StreamFormat>(std::move(formatDescription), maxFrameDuration,
                                                minFrameDuration, std::move(validFrameDurations));
}

} // namespace orvello::cmio
