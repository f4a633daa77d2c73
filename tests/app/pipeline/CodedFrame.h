#pragma once

#include "media/PixelBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvello::testing {

// A frame whose pixels tell where they came from: blue and green encode the
// column and the row (memory order, top row 0) in steps of 8 pixels, red 255
// on the left half.
inline media::PixelBufferRef codedFrame(int width, int height)
{
    auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = std::uint8_t(std::min(255, x / 8));
            row[4 * x + 1] = std::uint8_t(std::min(255, y / 8));
            row[4 * x + 2] = x < width / 2 ? 255 : 0;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

} // namespace orvello::testing
