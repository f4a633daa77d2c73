#include "imaging/detail/ImageNode.h"

#include "imaging/detail/RenderSession.h"
#include "imaging/detail/StripeWorkers.h"
#include "imaging/detail/TileAllocator.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace orvello::imaging::detail {

// This default suits nodes whose output pixel depends only on the input pixel at the same place,
// such as ColorNode; a node that reads further must override it.
Rect ImageNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    return rect;
}

Tile ImageNode::render(const PixelRect& region, cv::Mat* destination) const
{
    RenderSession* session = RenderSession::current();
    if (session == nullptr || !session->isShared(*this)) {
        return renderUncached(region, destination);
    }
    // Read by several steps: render once, keep it, hand out views.
    std::optional<Tile> tile = session->find(*this, region);
    if (!tile) {
        // Rendered without the destination, so that the kept pixels do not live in a buffer the
        // caller may later overwrite.
        Tile rendered = renderUncached(region, nullptr);
        session->keep(*this, region, rendered.pixels);
        tile = Tile{rendered.pixels, true};
    }
    if (destination != nullptr) {
        tile->pixels.copyTo(*destination);
        return {*destination, false};
    }
    return *tile;
}

Tile ImageNode::renderUncached(const PixelRect& region, cv::Mat* destination) const
{
    if (region.isEmpty()) {
        return {};
    }
    // Thanks to this trimming, renderInside can rely on a non-empty region within the extent.
    const PixelRect inside = region.intersected(extentPixels(*this));
    if (inside.isEmpty()) {
        return zeroTile(region, channels_, destination);
    }
    if (inside == region) {
        return renderInside(region, destination);
    }
    Tile result = zeroTile(region, channels_, destination);
    const Tile part = renderInside(inside, nullptr);
    part.pixels.copyTo(subTile(result.pixels, region, inside));
    return result;
}

PixelRect extentPixels(const ImageNode& node)
{
    return PixelRect::centresInside(node.extent());
}

cv::Mat subTile(const cv::Mat& tile, const PixelRect& tileRegion, const PixelRect& sub)
{
    const int column = sub.x - tileRegion.x;
    // Row 0 holds the highest y: in a tile covering y 0 to 10, a sub-region from 6 to 9 starts at
    // row 10 - 9 = 1. The result is a view sharing the tile's memory, and sub must lie inside
    // tileRegion.
    const int row = tileRegion.maxY() - sub.maxY();
    return tile(cv::Rect(column, row, sub.width, sub.height));
}

Tile zeroTile(const PixelRect& region, int channels, cv::Mat* destination)
{
    if (destination != nullptr) {
        destination->setTo(cv::Scalar::all(0));
        return {*destination, false};
    }
    cv::Mat tile = newTile(region.height, region.width, CV_8UC(channels));
    tile.setTo(cv::Scalar::all(0));
    return {tile, false};
}

cv::Mat convertChannels(const cv::Mat& pixels, int channels)
{
    // Matching channels return the same pixel memory, not a copy; ColorNode compares data pointers
    // to detect this.
    if (pixels.channels() == channels) {
        return pixels;
    }
    cv::Mat converted = newTile(pixels.rows, pixels.cols, CV_8UC(channels));
    cv::cvtColor(pixels, converted, channels == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGRA2GRAY);
    return converted;
}

Tile writableTile(Tile tile, cv::Mat* destination)
{
    if (!tile.isShared) {
        return tile;
    }
    cv::Mat copy = destination != nullptr
                       ? *destination
                       : newTile(tile.pixels.rows, tile.pixels.cols, tile.pixels.type());
    // A frame-sized copy is bound by one core's memory bandwidth: the render
    // threads share it.
    parallelRows(copy.rows, [&](int begin, int end) {
        cv::Mat rows = copy.rowRange(begin, end);
        tile.pixels.rowRange(begin, end).copyTo(rows);
    });
    return {copy, false};
}

PixelRect pulledInto(const PixelRect& target, const PixelRect& box)
{
    if (box.isEmpty() || target.isEmpty()) {
        return {};
    }
    // Clamping the first and last pixel, not the exclusive end, keeps at least one pixel: for a
    // box from 0 to 100, a target from -30 to -10 gives 0 to 1, and one from 90 to 120 gives 90 to
    // 100.
    const int left = std::clamp(target.x, box.x, box.maxX() - 1);
    const int right = std::clamp(target.maxX() - 1, box.x, box.maxX() - 1) + 1;
    const int bottom = std::clamp(target.y, box.y, box.maxY() - 1);
    const int top = std::clamp(target.maxY() - 1, box.y, box.maxY() - 1) + 1;
    return {left, bottom, right - left, top - bottom};
}

cv::Mat extendByRepeating(const cv::Mat& source, const PixelRect& sourceRegion,
                          const PixelRect& target)
{
    if (sourceRegion.contains(target)) {
        // This is a view, so writing to it would change source.
        return subTile(source, sourceRegion, target);
    }
    const PixelRect inner = pulledInto(target, sourceRegion);
    // Per axis: target pixels before the source's first one repeat it, those
    // after its last one repeat that; a target wholly to one side repeats the
    // one edge pixel it was pulled to.
    const auto padding = [](int targetBegin, int targetSize, int sourceBegin, int innerSize) {
        const int before = std::clamp(sourceBegin - targetBegin, 0, targetSize);
        // With the source starting at 0, a target from -30 to -10 has before = 20 and innerSize =
        // 1; the limit of 19 leaves room for that pixel.
        const int first = std::min(before, targetSize - innerSize);
        return std::pair{first, targetSize - innerSize - first};
    };
    const auto [left, right] = padding(target.x, target.width, sourceRegion.x, inner.width);
    // Rows run top-down: "before" is above.
    const auto [top, bottom] =
        padding(-target.maxY(), target.height, -sourceRegion.maxY(), inner.height);
    cv::Mat extended = newTile(target.height, target.width, source.type());
    // Without BORDER_ISOLATED, a source that is itself a view of a larger matrix would be extended
    // with that matrix's neighbouring pixels instead of its own edge.
    cv::copyMakeBorder(subTile(source, sourceRegion, inner), extended, top, bottom, left, right,
                       cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    return extended;
}

void parallelRows(int rows, const std::function<void(int, int)>& body)
{
    if (rows <= 0) {
        return;
    }
    // Stripes of at least 16 rows keep the scheduling cost small; more
    // stripes than threads even out stripes of unequal cost.
    const int stripes = std::max(1, std::min(rows / 16, 64));
    StripeWorkers::shared().run(stripes, [&](int stripe) {
        // Each stripe ends where the next begins, so no row is skipped or done twice: 100 rows
        // make 6 stripes, the first 0 to 16, the last 83 to 100. The body may run concurrently and
        // should write only its own rows.
        const int begin = int(std::int64_t(rows) * stripe / stripes);
        const int end = int(std::int64_t(rows) * (stripe + 1) / stripes);
        if (begin < end) {
            body(begin, end);
        }
    });
}

} // namespace orvello::imaging::detail
