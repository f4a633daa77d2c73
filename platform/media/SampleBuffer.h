#pragma once

#include "media/MediaStatus.h"
#include "media/MediaTime.h"
#include "media/PixelBuffer.h"
#include "media/VideoFormatDescription.h"

#include <memory>

namespace orvello::media {

// The timing of one sample: how long it lasts, when it is to be shown and
// when decoded. Any member may be the invalid time.
struct SampleTimingInfo {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp;
};

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

// One timed picture: an image buffer, its format description and one timing
// entry. Holding a sample buffer holds its pixel buffer.
//
// Immutable; thread-safe. Shared through SampleBufferRef: create gives the
// caller an owned reference; each queue element is one more reference.
class SampleBuffer {
public:
    // Wraps a pixel buffer. kStatusInvalidParameter for a missing buffer,
    // format or out pointer; kStatusFormatMismatch when the format's codec
    // type and size are not the buffer's pixel format and size. The data-ready
    // flag is recorded; without a callback there is nothing else to it.
    static Status createForImageBuffer(PixelBufferRef imageBuffer, bool isDataReady,
                                       VideoFormatDescriptionRef formatDescription,
                                       const SampleTimingInfo& timing,
                                       SampleBufferRef* sampleBufferOut);

    const PixelBufferRef& imageBuffer() const { return imageBuffer_; }
    const VideoFormatDescriptionRef& formatDescription() const { return formatDescription_; }
    const SampleTimingInfo& timingInfo() const { return timing_; }
    MediaTime duration() const { return timing_.duration; }
    MediaTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    MediaTime decodeTimeStamp() const { return timing_.decodeTimeStamp; }
    bool isDataReady() const { return isDataReady_; }

    SampleBuffer(PixelBufferRef imageBuffer, bool isDataReady,
                 VideoFormatDescriptionRef formatDescription, const SampleTimingInfo& timing);

private:
    PixelBufferRef imageBuffer_;
    VideoFormatDescriptionRef formatDescription_;
    SampleTimingInfo timing_;
    bool isDataReady_;
};

} // namespace orvello::media
