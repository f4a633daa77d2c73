/*
 * Renders images into memory that a caller owns: a pixel buffer, an existing bitmap, or a new
 * bitmap made for a rectangle. The public methods check the target or rectangle and wrap its
 * memory in a cv::Mat header. They then pass that header to renderInto, which evaluates the
 * image's node graph. Where it can, the graph writes straight into the target; otherwise its tile
 * is converted and copied in. The target must already have the region's size, because only then do
 * the copies land in the caller's memory.
 */
#include "imaging/RenderContext.h"

#include "foundation/Log.h"
#include "imaging/detail/ImageNode.h"
#include "imaging/detail/RenderSession.h"
#include "imaging/detail/SourceNode.h"
#include "imaging/detail/TileAllocator.h"
#include "media/PixelBuffer.h"

#include <cmath>
#include <vector>

namespace orvello::imaging {

namespace {

constexpr int kLargestBitmap = 16384;

const Logger& logger()
{
    // Created once on first use and never deleted, so it can still be used while other static
    // objects are destroyed at exit.
    static const Logger& instance = *new Logger("io.orvello.imaging", "RenderContext");
    return instance;
}

// Whether the recipe reads pixels from memory that `target` covers.
bool readsFrom(const detail::ImageNode& root, const cv::Mat& target)
{
    const std::uint8_t* begin = target.datastart;
    const std::uint8_t* end = target.dataend;
    // An explicit stack walks the graph without recursion. A node reached by two paths is visited
    // twice, which costs time but doesn't change the answer.
    std::vector<const detail::ImageNode*> pending{&root};
    while (!pending.empty()) {
        const detail::ImageNode* node = pending.back();
        pending.pop_back();
        if (const auto* source = dynamic_cast<const detail::SourceNode*>(node)) {
            const cv::Mat& pixels = source->pixels();
            // Half-open ranges overlap when each begins before the other ends: bytes 1000 to 1400
            // and 1400 to 1800 don't. Both ranges span the whole underlying allocation, so two
            // views of one allocation count as overlapping even if their rows are disjoint.
            if (pixels.datastart < end && begin < pixels.dataend) {
                return true;
            }
        }
        for (const detail::NodeRef& input : node->inputs()) {
            // The vector from inputs() is gone after this loop, so the raw pointers rely on the
            // node itself holding its inputs.
            pending.push_back(input.get());
        }
    }
    return false;
}

// Renders `region` of the image into `target` (of the region's size).
void renderInto(const Image& image, const detail::PixelRect& region, cv::Mat& target)
{
    if (image.isEmpty()) {
        // An empty image has no recipe to evaluate, so this must come before node() is
        // dereferenced.
        target.setTo(cv::Scalar::all(0));
        return;
    }
    const auto& node = *image.node();
    if (readsFrom(node, target)) {
        // Rendering straight into memory the image still reads would
        // overwrite pixels before they are read: render aside first.
        cv::Mat aside = detail::newTile(target.rows, target.cols, target.type());
        // The second pass renders into the new tile, which must be memory that no source node
        // reads, or the recursion would not end.
        renderInto(image, region, aside);
        // The size and type match, so copyTo keeps the target's memory instead of allocating a new
        // block.
        aside.copyTo(target);
        return;
    }
    // A named object, so that the session lasts until the tile has been rendered and copied.
    const detail::RenderSession session(node);
    const bool isDirect = node.channels() == target.channels();
    detail::Tile tile = node.render(region, isDirect ? &target : nullptr);
    // The destination is an offer that a node may decline by returning other memory. A grey image
    // for a BGRA target is never offered it: 1 channel against 4, so its tile is converted below.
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
    // A row may be padded but not shorter than its pixels: 100 BGRA pixels need at least 400
    // bytes, 100 one-component pixels at least 100.
    if (!buffer.isWritable() || buffer.baseAddress() == nullptr || buffer.width() <= 0 ||
        buffer.height() <= 0 ||
        buffer.bytesPerRow() < static_cast<std::size_t>(buffer.width()) * CV_ELEM_SIZE(type)) {
        logger().error("Cannot render into a read-only or malformed buffer");
        return false;
    }
    // This wraps the buffer's memory without copying, so rendering writes the buffer directly and
    // its row padding is respected.
    cv::Mat target(buffer.height(), buffer.width(), type, buffer.baseAddress(),
                   buffer.bytesPerRow());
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
    // NaN and infinite values are refused before the conversion to whole pixels, where they would
    // have no meaningful result. This case returns without a log line.
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height) || rect.isEmpty()) {
        return std::nullopt;
    }
    const detail::PixelRect region = detail::PixelRect::enclosing(rect);
    // The limit applies to the rounded region: x = 0.5 with width 10 covers 0.5 to 10.5 and
    // becomes 11 columns. At the limit on both sides a BGRA bitmap takes 16384 · 16384 · 4 bytes,
    // which is 1 GiB.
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
