#pragma once

#include "media/PixelBuffer.h"

namespace orvello::vision {

// A picture produced by a request, such as a person segmentation mask.
// Shares the buffer; a plain value.
struct PixelBufferObservation {
    media::PixelBufferRef pixelBuffer;
};

} // namespace orvello::vision
