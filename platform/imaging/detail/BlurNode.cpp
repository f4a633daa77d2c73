/*
 * Blurs an image with a Gaussian, reading a margin around the requested region so that its edges
 * come out right. Rendering first looks for an enlargement under the blur and, if there is one,
 * blurs the small image and enlarges afterwards. Otherwise it renders just the source pixels that
 * the margin reaches and hands them to gaussianBlur. A clamp node below is bypassed: its input is
 * rendered directly and the blur repeats the edges itself.
 */
#include "imaging/detail/BlurNode.h"

#include "imaging/Image.h"
#include "imaging/detail/ClampNode.h"
#include "imaging/detail/GaussianBlur.h"
#include "imaging/detail/TransformNode.h"

#include <cmath>

namespace orvello::imaging::detail {

namespace {

// An enlargement by at least this much is blurred before it is enlarged.
constexpr double kSmallestEnlargement = 2;
// Smaller sigmas change no pixel noticeably and are left out.
constexpr double kSmallestSigma = 0.25;

Rect blurredExtent(const ImageNode& input, double sigma)
{
    if (isInfinite(input.extent())) {
        return infiniteRect();
    }
    // The extent grows by three sigmas, rounded up to whole pixels: sigma 2.5 gives 7.5, so 8 on
    // each side, and a width of 100 becomes 116.
    const double grow = std::ceil(3 * sigma);
    return input.extent().insetBy(-grow, -grow);
}
} // namespace

// The base class reads the input's extent and channels before the member takes over the reference.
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
    // The margin comes from the blur plan, as in renderInside, so the reported region and the
    // pixels read agree.
    const double margin = BlurPlan::forSigma(sigma_).margin;
    return rect.insetBy(-margin, -margin);
}

// Returns the equivalent graph with the blur below the enlargement, or null when the rewrite
// doesn't apply. It looks through one clamp node and needs an axis-aligned transform.
NodeRef BlurNode::blurBeforeEnlarging() const
{
    const ImageNode* inner = input_.get();
    const auto* clamp = dynamic_cast<const ClampNode*>(inner);
    if (clamp != nullptr) {
        inner = clamp->input().get();
    }
    const auto* enlargement = dynamic_cast<const TransformNode*>(inner);
    if (enlargement == nullptr || !enlargement->transform().isAxisAligned()) {
        return nullptr;
    }
    // The less enlarged axis decides: factors of 4 and 3 give 3. Absolute values let mirrored
    // images qualify too.
    const double scale =
        std::min(std::abs(enlargement->transform().a), std::abs(enlargement->transform().d));
    // Written as a negated comparison so that a NaN scale is refused as well.
    if (!(scale >= kSmallestEnlargement)) {
        return nullptr;
    }
    NodeRef small = enlargement->input();
    if (clamp != nullptr) {
        // The clamp moves below the enlargement, so the small image's edges are the ones repeated.
        small = std::make_shared<ClampNode>(std::move(small));
    }
    // Sigma shrinks with the image: 10 at scale 4 becomes 2.5. A sigma of 0.8 becomes 0.2, below
    // the limit, and only the enlargement remains.
    const double smallSigma = sigma_ / scale;
    if (smallSigma >= kSmallestSigma) {
        small = std::make_shared<BlurNode>(std::move(small), smallSigma);
    }
    return std::make_shared<TransformNode>(std::move(small), enlargement->transform(),
                                           enlargement->inverse());
}

Tile BlurNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    // The new blur node makes the same test on its own input, so stacked enlargements are unwound
    // one by one.
    if (const NodeRef rewritten = blurBeforeEnlarging()) {
        return rewritten->render(region, destination);
    }
    const int margin = BlurPlan::forSigma(sigma_).margin;
    const PixelRect expanded = region.grownBy(margin, margin);
    // Only the input's own pixels are rendered; beyond them the blur
    // repeats the edges of a clamped input and sees transparency otherwise.
    Tile source;
    PixelRect sourceRegion;
    PixelRect imagePixels = extentPixels(*input_);
    Edges edges = Edges::transparent;
    if (const auto* clamp = dynamic_cast<const ClampNode*>(input_.get())) {
        imagePixels = extentPixels(*clamp->input());
        // The clamp node maps the grown region to the pixels of its input that are needed, since
        // positions outside take edge values.
        sourceRegion = clamp->sourceRegion(expanded);
        edges = Edges::repeat;
        if (sourceRegion.isEmpty()) {
            return zeroTile(region, channels(), destination);
        }
        source = clamp->input()->render(sourceRegion);
    } else {
        sourceRegion = expanded.intersected(imagePixels);
        // Nothing of the input lies within reach of the blur, so the tile is zero and no rendering
        // is needed.
        if (sourceRegion.isEmpty()) {
            return zeroTile(region, channels(), destination);
        }
        source = input_->render(sourceRegion);
    }
    // The blur can write into the destination only if the pixel type matches; otherwise it gets
    // null and the caller receives a separate tile.
    const bool isDirect = destination != nullptr && destination->type() == source.pixels.type();
    cv::Mat blurred = gaussianBlur(source.pixels, sourceRegion, region, sigma_, imagePixels, edges,
                                   isDirect ? destination : nullptr);
    return {blurred, false};
}

} // namespace orvello::imaging::detail
