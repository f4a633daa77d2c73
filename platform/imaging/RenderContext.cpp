#include "imaging/RenderContext.h"

#include "foundation/Log.h"
#include "imaging/detail/ImageNode.h"
#include "imaging/detail/RenderSession.h"
#include "media/PixelBuffer.h"

#include <cmath>

namespace orvello::imaging {

namespace {

constexpr int kLargestBitmap = 16384;

const Logger& logger()
{
    static const Logger instance("io.orvello.MiranoApp", "Imaging");
    return instance;
}

// Renders `region` of the image into `target` (of the region's size).
void renderInto(const Image& image, const detail::PixelRect& region, cv::Mat& target)
{
    if (image.isEmpty()) {
        target.setTo(cv::Scalar::all(0));
        return;
    }
    const auto& node = *image.node();
    const detail::RenderSession session(node);
    const bool isDirect = node.channels() == target.channels();
    detail::Tile tile = node.render(region, isDirect ? &target : nullptr);
    if (tile.pixels.data == target.data && tile.pixels.step == target.step) {
        return;
    }
    detail::convertChannels(tile.pixels, target.channels()).copyTo(target);
}

} // namespace

bool RenderContext::render(const Image& image, media::PixelBuffer& buffer) const
{
    int type = 0;
    if (buffer.pixelFormat() == media::kPixelFormat32BGRA) {
        type = CV_8UC4;
    } else if (buffer.pixelFormat() == media::kPixelFormatOneComponent8) {
        type = CV_8UC1;
    } else {
        logger().error("Cannot render into a buffer of this pixel format");
        return false;
    }
    if (!buffer.isWritable() || buffer.baseAddress() == nullptr || buffer.width() <= 0 ||
        buffer.height() <= 0 ||
        buffer.bytesPerRow() < static_cast<std::size_t>(buffer.width()) * CV_ELEM_SIZE(type)) {
        logger().error("Cannot render into a read-only or malformed buffer");
        return false;
    }
    cv::Mat target(buffer.height(), buffer.width(), type, buffer.baseAddress(), buffer.bytesPerRow());
    renderInto(image, {0, 0, buffer.width(), buffer.height()}, target);
    return true;
}

bool RenderContext::render(const Image& image, Bitmap& bitmap) const
{
    if (bitmap.isEmpty()) {
        return false;
    }
    cv::Mat target = bitmap.mat();
    renderInto(image, {0, 0, bitmap.width(), bitmap.height()}, target);
    return true;
}

std::optional<Bitmap> RenderContext::createBitmap(const Image& image, const Rect& rect) const
{
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height) || rect.isEmpty()) {
        return std::nullopt;
    }
    const detail::PixelRect region = detail::PixelRect::enclosing(rect);
    if (region.isEmpty() || region.width > kLargestBitmap || region.height > kLargestBitmap) {
        logger().error("Cannot make a bitmap of %d x %d pixels", region.width, region.height);
        return std::nullopt;
    }
    Bitmap bitmap(region.width, region.height, Bitmap::Format::BGRA);
    cv::Mat target = bitmap.mat();
    renderInto(image, region, target);
    return bitmap;
}

} // namespace orvello::imaging
