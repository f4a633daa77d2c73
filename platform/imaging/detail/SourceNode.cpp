/*
 * Serves regions of an image already in memory, as a view without copying or, given a destination,
 * as a copy.
 */
#include "imaging/detail/SourceNode.h"

namespace orvello::imaging::detail {

SourceNode::SourceNode(cv::Mat pixels, std::shared_ptr<const void> owner)
    : ImageNode(Rect{0, 0, double(pixels.cols), double(pixels.rows)}, pixels.channels()),
      pixels_(std::move(pixels)), owner_(std::move(owner))
{
}

Tile SourceNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    const PixelRect whole{0, 0, pixels_.cols, pixels_.rows};
    const cv::Mat view = subTile(pixels_, whole, region);
    if (destination != nullptr) {
        // copyTo writes into the destination's existing memory only if size and type match;
        // otherwise it reallocates.
        view.copyTo(*destination);
        return {*destination, false};
    }
    return {view, true};
}

} // namespace orvello::imaging::detail
