/*
 * Takes over the caller's shared pointer without copying pixels; the buffer must cover height rows
 * of bytesPerRow bytes.
 */
#include "pipeline/PreviewImage.h"

namespace orvello {

PreviewImage::PreviewImage(int width, int height, std::size_t bytesPerRow,
                           std::shared_ptr<const std::uint8_t[]> pixels)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels))
{
}

} // namespace orvello
