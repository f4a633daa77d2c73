/*
 * Renders a region of the endlessly extended image by asking the input only for the pixels the
 * region maps to, then fills the rest through extendByRepeating.
 */
#include "imaging/detail/ClampNode.h"

#include "imaging/Image.h"

namespace orvello::imaging::detail {

ClampNode::ClampNode(NodeRef input)
    : ImageNode(infiniteRect(), input->channels()), input_(std::move(input))
{
}

Rect ClampNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    const PixelRect source = sourceRegion(PixelRect::enclosing(rect));
    return source.isEmpty() ? Rect{} : source.toRect();
}

PixelRect ClampNode::sourceRegion(const PixelRect& region) const
{
    return pulledInto(region, extentPixels(*input_));
}

Tile ClampNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    const PixelRect source = sourceRegion(region);
    if (source.isEmpty()) {
        return zeroTile(region, channels(), destination);
    }
    if (source == region) {
        return input_->render(region, destination);
    }
    const Tile inner = input_->render(source);
    // A region inside the input was already returned above, so here it reaches beyond source;
    // extendByRepeating therefore builds a new matrix, which can be marked unshared.
    cv::Mat extended = extendByRepeating(inner.pixels, source, region);
    if (destination != nullptr) {
        extended.copyTo(*destination);
        return {*destination, false};
    }
    return {extended, false};
}

} // namespace orvello::imaging::detail
