#pragma once

#include "foundation/Geometry.h"
#include "imaging/Bitmap.h"
#include "imaging/Image.h"

#include <optional>

namespace orvello::media {
class PixelBuffer;
} // namespace orvello::media

namespace orvello::imaging {

// Renders images: evaluates an image's recipe for the pixels a target needs,
// on the CPU, spreading the work over OpenCV's worker threads (see
// cv::setNumThreads).
//
// Holds no per-render state; thread-safe: several threads may render with
// one context at once.
class RenderContext {
public:
    RenderContext() = default;

    // Renders the image's area (0, 0, width, height) into the buffer, which
    // must be writable and 'BGRA' or 'L008' (a colour image is then stored
    // as its luma). The buffer's top row receives the image's top row
    // (y = height − 1). Pixels outside the image's extent become 0. The
    // image may read the buffer itself (it is then rendered aside and copied
    // in). False, with one log line, for a buffer it cannot render into.
    bool render(const Image& image, media::PixelBuffer& buffer) const;

    // The same into a bitmap.
    bool render(const Image& image, Bitmap& bitmap) const;

    // A BGRA bitmap of `rect` of the image (rounded outwards to whole
    // pixels); row 0 of the bitmap is the rectangle's top row. Nothing for an
    // empty, infinite or non-finite rectangle, or one wider or higher than
    // 16384 pixels.
    std::optional<Bitmap> createBitmap(const Image& image, const Rect& rect) const;
};

} // namespace orvello::imaging
