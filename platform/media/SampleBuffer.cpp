/*
 * Joins a picture, its format description and its timing into one immutable sample, after checking
 * that description and picture agree.
 */
#include "media/SampleBuffer.h"

namespace orvello::media {

// Checks nothing itself; it is public so that std::make_shared can reach it, and callers should go
// through createForImageBuffer().
SampleBuffer::SampleBuffer(PixelBufferRef imageBuffer, bool isDataReady,
                           VideoFormatDescriptionRef formatDescription,
                           const SampleTimingInfo& timing)
    : imageBuffer_(std::move(imageBuffer)), formatDescription_(std::move(formatDescription)),
      timing_(timing), isDataReady_(isDataReady)
{
}

Status SampleBuffer::createForImageBuffer(PixelBufferRef imageBuffer, bool isDataReady,
                                          VideoFormatDescriptionRef formatDescription,
                                          const SampleTimingInfo& timing,
                                          SampleBufferRef* sampleBufferOut)
{
    if (sampleBufferOut == nullptr) {
        return kStatusInvalidParameter;
    }
    *sampleBufferOut = nullptr;
    // The out pointer is already cleared here, so a failure never leaves the caller with an old
    // sample.
    if (!imageBuffer || !formatDescription) {
        return kStatusInvalidParameter;
    }
    const auto dimensions = formatDescription->dimensions();
    // Sizes must match exactly: a 1280x720 description with a 1280x719 buffer is refused. Timing
    // is taken unchecked.
    if (formatDescription->mediaSubType() != imageBuffer->pixelFormat() ||
        dimensions.width != imageBuffer->width() || dimensions.height != imageBuffer->height()) {
        return kStatusFormatMismatch;
    }
    *sampleBufferOut = std::make_shared<const SampleBuffer>(std::move(imageBuffer), isDataReady,
                                                            std::move(formatDescription), timing);
    return kStatusOk;
}

} // namespace orvello::media
