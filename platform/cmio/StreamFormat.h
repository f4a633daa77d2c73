#pragma once

#include "media/MediaTime.h"
#include "media/VideoFormatDescription.h"

#include <memory>
#include <vector>

namespace orvello::cmio {

class StreamFormat;
using StreamFormatRef = std::shared_ptr<const StreamFormat>;

// One format a stream offers: a video format description and the range of
// frame durations. Several streams may share one format object.
//
// Immutable; thread-safe.
class StreamFormat {
public:
    // Nothing if the description is missing.
    static StreamFormatRef create(media::VideoFormatDescriptionRef formatDescription,
                                  media::MediaTime maxFrameDuration,
                                  media::MediaTime minFrameDuration,
                                  std::vector<media::MediaTime> validFrameDurations = {});

    const media::VideoFormatDescriptionRef& formatDescription() const { return formatDescription_; }
    media::MediaTime maxFrameDuration() const { return maxFrameDuration_; }
    media::MediaTime minFrameDuration() const { return minFrameDuration_; }
    const std::vector<media::MediaTime>& validFrameDurations() const
    {
        return validFrameDurations_;
    }

    StreamFormat(media::VideoFormatDescriptionRef formatDescription,
                 media::MediaTime maxFrameDuration, media::MediaTime minFrameDuration,
                 std::vector<media::MediaTime> validFrameDurations);

private:
    media::VideoFormatDescriptionRef formatDescription_;
    media::MediaTime maxFrameDuration_;
    media::MediaTime minFrameDuration_;
    std::vector<media::MediaTime> validFrameDurations_;
};

} // namespace orvello::cmio
