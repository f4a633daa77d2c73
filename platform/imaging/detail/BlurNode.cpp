#include "imaging/detail/BlurNode.h"

#include "imaging/Image.h"
#include "imaging/detail/ClampNode.h"
#include "imaging/detail/GaussianBlur.h"

#include <cmath>

namespace orvello::imaging::detail {

namespace {
Rect blurredExtent(const ImageNode& input, double sigma)
{
    if (isInfinite(input.extent())) {
        return infiniteRect();
    }
    const double grow = std::ceil(3 * sigma);
    return input.extent().insetBy(-grow, -grow);
}
} // namespace

BlurNode::BlurNode(NodeRef input, double sigma)
    : ImageNode(blurredExtent(*input, sigma), input->channels()), input_(std::move(input)),
      sigma_(sigma)
{
}

FilterParameters BlurNode::parameters() const
{
    return {{"inputSigma", sigma_}};
}

Rect BlurNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    if (isInfinite(rect)) {
        return rect;
    }
    const double margin = BlurPlan::forSigma(sigma_).margin;
    return rect.insetBy(-margin, -margin);
}

Tile BlurNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    const int margin = BlurPlan::forSigma(sigma_).margin;
    const PixelRect expanded = region.grownBy(margin, margin);
    Tile source;
    PixelRect sourceRegion;
    PixelRect imagePixels = extentPixels(*input_);
    if (const auto* clamp = dynamic_cast<const ClampNode*>(input_.get())) {
        imagePixels = extentPixels(*clamp->input());
        sourceRegion = clamp->sourceRegion(expanded);
        if (sourceRegion.isEmpty()) {
            return zeroTile(region, channels(), destination);
        }
        source = clamp->input()->render(sourceRegion);
    } else {
        sourceRegion = expanded;
        source = input_->render(expanded);
    }
    cv::Mat blurred = gaussianBlur(source.pixels, sourceRegion, region, sigma_, imagePixels);
    if (destination != nullptr) {
        blurred.copyTo(*destination);
        return {*destination, false};
    }
    return {blurred, false};
}

} // namespace orvello::imaging::detail
