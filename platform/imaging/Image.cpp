/*
 * Builds image recipes as chains of immutable nodes: each operation checks its arguments, returns
 * early when it would change nothing, and otherwise wraps the current node in a new one. Crops of
 * crops and transforms of transforms are folded into a single node to keep the chain short.
 * Failures are reported in two ways: the geometric operations give an empty image,
 * applyingFilter() gives nothing. The inspection methods and regionOfInterest() walk the same
 * nodes without rendering them.
 */
#include "imaging/Image.h"

#include "foundation/Log.h"
#include "imaging/Bitmap.h"
#include "imaging/FilterParameters.h"
#include "imaging/detail/BlendNode.h"
#include "imaging/detail/BlurNode.h"
#include "imaging/detail/ClampNode.h"
#include "imaging/detail/ColorMath.h"
#include "imaging/detail/ColorNode.h"
#include "imaging/detail/CropNode.h"
#include "imaging/detail/SourceNode.h"
#include "imaging/detail/TransformNode.h"
#include "media/PixelBuffer.h"

#include <cmath>
#include <limits>

namespace orvello::imaging {

namespace {

using detail::NodeRef;

const Logger& logger()
{
    // Allocated and never deleted, so that it can still be used while other static objects are
    // being destroyed at exit.
    static const Logger& instance = *new Logger("io.orvello.imaging", "Image");
    return instance;
}

// Larger sigmas are taken as this one: beyond it everything is one flat
// average anyway, and the margins stay bounded.
constexpr double kLargestSigma = 1000;

// An image without pixels, for a missing background.
class EmptyNode final : public detail::ImageNode {
public:
    // The extent is empty, but the channel count is still chosen by the caller, so the node can
    // stand in for a colour background or a one-channel mask.
    explicit EmptyNode(int channelCount) : ImageNode(Rect{}, channelCount) {}
    std::string_view name() const override { return "empty"; }

protected:
    detail::Tile renderInside(const detail::PixelRect& region, cv::Mat* destination) const override
    {
        return detail::zeroTile(region, channels(), destination);
    }
};

bool isFiniteRect(const Rect& rect)
{
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height);
}

bool isFiniteTransform(const AffineTransform& t)
{
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
           std::isfinite(t.tx) && std::isfinite(t.ty);
}

// A number parameter: its value, the default when absent, nothing when it
// has another type or is not finite.
std::optional<double> numberParameter(const FilterParameters& parameters, std::string_view name,
                                      double fallback)
{
    if (!parameters.contains(name)) {
        return fallback;
    }
    const auto value = parameters.number(name);
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

// Follows the same three-way rule as numberParameter(): the fallback when absent, nothing when the
// type is wrong or x or y is not finite.
std::optional<Vector> vectorParameter(const FilterParameters& parameters, std::string_view name,
                                      const Vector& fallback)
{
    if (!parameters.contains(name)) {
        return fallback;
    }
    const auto value = parameters.vector(name);
    if (!value || !std::isfinite(value->x()) || !std::isfinite(value->y())) {
        return std::nullopt;
    }
    return value;
}

} // namespace

Rect infiniteRect()
{
    // Starting at minus half the largest double keeps the far edge finite: -max/2 + max is max/2,
    // whereas starting at 0 and going both ways would need twice the range.
    constexpr double half = std::numeric_limits<double>::max() / 2;
    return {-half, -half, std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
}

bool isInfinite(const Rect& rect)
{
    // The threshold is a quarter of the largest double, not the exact size, so an infinite extent
    // is still recognised after moderate changes: halved, it measures max/2 and passes.
    return rect.width >= std::numeric_limits<double>::max() / 4 ||
           rect.height >= std::numeric_limits<double>::max() / 4;
}

Image::Image() = default;

Image::Image(std::shared_ptr<const detail::ImageNode> node) : node_(std::move(node))
{
}

Image::Image(std::shared_ptr<media::PixelBuffer> buffer)
{
    if (!buffer || buffer->baseAddress() == nullptr) {
        return;
    }
    int type = 0;
    if (buffer->pixelFormat() == media::kPixelFormat32BGRA) {
        type = CV_8UC4;
    } else if (buffer->pixelFormat() == media::kPixelFormatOneComponent8) {
        type = CV_8UC1;
    } else {
        logger().error("Images are made from 'BGRA' and 'L008' buffers only");
        return;
    }
    const int width = buffer->width();
    const int height = buffer->height();
    // A negative width wraps to a huge number here, but the width test on the next line rejects
    // it. A 640-pixel row needs 2560 bytes as BGRA and 640 as one channel; a longer stride is
    // accepted as padding.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * CV_ELEM_SIZE(type);
    if (width <= 0 || height <= 0 || buffer->bytesPerRow() < rowBytes) {
        return;
    }
    // Sources are only ever read: a tile that is to be written is copied.
    cv::Mat pixels(height, width, type,
                   const_cast<std::uint8_t*>(std::as_const(*buffer).baseAddress()),
                   buffer->bytesPerRow());
    // The matrix only points into the buffer's memory and does not own it, so the buffer is handed
    // to the node along with it.
    node_ = std::make_shared<detail::SourceNode>(pixels, std::move(buffer));
}

Image::Image(const Bitmap& bitmap)
{
    if (!bitmap.isEmpty()) {
        // No separate owner is passed: copying the matrix shares the bitmap's pixels.
        node_ = std::make_shared<detail::SourceNode>(bitmap.mat(), nullptr);
    }
}

bool Image::isEmpty() const
{
    return !node_ || node_->extent().isEmpty();
}

Rect Image::extent() const
{
    return node_ ? node_->extent() : Rect{};
}

Image Image::croppedTo(const Rect& rect) const
{
    // NaN coordinates give the empty image. A rectangle of infinite width or height is let
    // through, since it can be a legitimate "no limit".
    if (isEmpty() || (!isFiniteRect(rect) && !isInfinite(rect))) {
        return {};
    }
    const Rect& current = node_->extent();
    if (rect.minX() <= current.minX() && rect.minY() <= current.minY() &&
        rect.maxX() >= current.maxX() && rect.maxY() >= current.maxY()) {
        return *this; // nothing to cut away
    }
    // A crop of a crop becomes one crop of the original input: (0, 0, 100, 100) followed by (50,
    // 50, 100, 100) keeps (50, 50, 50, 50).
    if (const auto* crop = dynamic_cast<const detail::CropNode*>(node_.get())) {
        return Image(
            std::make_shared<detail::CropNode>(crop->input(), crop->rect().intersected(rect)));
    }
    return Image(std::make_shared<detail::CropNode>(node_, rect));
}

Image Image::transformed(const AffineTransform& transform) const
{
    if (isEmpty()) {
        return {};
    }
    if (transform.isIdentity()) {
        return *this;
    }
    NodeRef input = node_;
    AffineTransform combined = transform;
    // Folding samples the pixels once instead of twice, which avoids blurring them further. The
    // earlier transform has to come first in the product. If the two cancel out, such as moves by
    // 10 and -10, the untransformed input itself is returned.
    if (const auto* previous = dynamic_cast<const detail::TransformNode*>(node_.get())) {
        input = previous->input();
        combined = previous->transform().concatenating(transform);
        if (combined.isIdentity()) {
            return Image(input);
        }
    }
    const auto inverse = combined.inverted();
    // inverted() looks only at the determinant, so the inverse is tested too: a scale of 1e-320 by
    // 1 has a non-zero determinant, yet 1 / 1e-320 overflows to infinity.
    if (!inverse || !isFiniteTransform(combined) || !isFiniteTransform(*inverse)) {
        logger().error("An image transform must be finite and invertible");
        return {};
    }
    return Image(std::make_shared<detail::TransformNode>(std::move(input), combined, *inverse));
}

Image Image::clampedToExtent() const
{
    // An image that is already infinite has no edge pixels to repeat, and clamping a clamp would
    // add a node without changing anything.
    if (isEmpty() || isInfinite(node_->extent()) ||
        dynamic_cast<const detail::ClampNode*>(node_.get()) != nullptr) {
        return *this;
    }
    return Image(std::make_shared<detail::ClampNode>(node_));
}

Image Image::gaussianBlurred(double sigma) const
{
    // Written as a negation so that a NaN sigma also returns the image unchanged; an infinite one
    // is cut to kLargestSigma below.
    if (isEmpty() || !(sigma > 0)) {
        return *this;
    }
    return Image(std::make_shared<detail::BlurNode>(node_, std::min(sigma, kLargestSigma)));
}

std::optional<Image> Image::applyingFilter(std::string_view name,
                                           const FilterParameters& parameters) const
{
    // Logs the reason and yields the empty result in one step. The name is a string_view without a
    // guaranteed terminating zero, hence the explicit length in the format.
    const auto rejected = [&](const char* reason) -> std::optional<Image> {
        logger().error("Filter %.*s: %s", int(name.size()), name.data(), reason);
        return std::nullopt;
    };

    if (name == "CIBlendWithMask") {
        const auto mask = parameters.image(kInputMaskImageKey);
        if (!mask) {
            return rejected("inputMaskImage must be an image");
        }
        // image() gives nothing both for an absent value and for one of another type. Only the
        // second is an error here, so contains() separates them.
        if (parameters.contains(kInputBackgroundImageKey) &&
            !parameters.image(kInputBackgroundImageKey)) {
            return rejected("inputBackgroundImage must be an image");
        }
        // Comes after the parameter checks, so a wrong call is reported even when the input image
        // is empty. It must come before node_->channels() below, as an empty image may have no
        // node.
        if (isEmpty()) {
            return Image();
        }
        const auto background = parameters.image(kInputBackgroundImageKey);
        // An absent background and an empty one are treated alike: both become an EmptyNode with
        // as many channels as the input.
        NodeRef backgroundNode = background && background->node_
                                     ? background->node_
                                     : std::make_shared<EmptyNode>(node_->channels());
        NodeRef maskNode = mask->node_ ? mask->node_ : std::make_shared<EmptyNode>(1);
        return Image(std::make_shared<detail::BlendNode>(node_, std::move(backgroundNode),
                                                         std::move(maskNode)));
    }

    if (name == "CIColorControls") {
        const auto brightness = numberParameter(parameters, kInputBrightnessKey, 0);
        const auto contrast = numberParameter(parameters, kInputContrastKey, 1);
        const auto saturation = numberParameter(parameters, kInputSaturationKey, 1);
        if (!brightness || !contrast || !saturation) {
            return rejected("brightness, contrast and saturation must be finite numbers");
        }
        // Exact comparison is enough to catch the defaults, and returning this image adds no node,
        // so isSameImage() holds for the result.
        if (isEmpty() || (*brightness == 0 && *contrast == 1 && *saturation == 1)) {
            return *this;
        }
        const detail::AffineColorMap map =
            detail::colorControls(*brightness, *contrast, *saturation);
        // Holds the values actually used, defaults included: a caller that set only the contrast
        // still gets brightness 0 and saturation 1 recorded.
        FilterParameters recorded{{std::string(kInputBrightnessKey), *brightness},
                                  {std::string(kInputContrastKey), *contrast},
                                  {std::string(kInputSaturationKey), *saturation}};
        return Image(std::make_shared<detail::ColorNode>(
            node_, std::string(name), std::move(recorded), detail::ColorNode::Space::Encoded,
            map.matrix, map.offset));
    }

    if (name == "CITemperatureAndTint") {
        const Vector standard(6500, 0);
        const auto neutral = vectorParameter(parameters, kInputNeutralKey, standard);
        const auto target = vectorParameter(parameters, kInputTargetNeutralKey, standard);
        if (!neutral || !target) {
            return rejected("inputNeutral and inputTargetNeutral must be finite vectors");
        }
        // Equal white points need no adaptation, whatever their value; with both parameters absent
        // the two are the same default.
        if (isEmpty() || (neutral->x() == target->x() && neutral->y() == target->y())) {
            return *this;
        }
        const detail::Matrix3 matrix =
            detail::temperatureAdaptation(neutral->x(), neutral->y(), target->x(), target->y());
        FilterParameters recorded{{std::string(kInputNeutralKey), *neutral},
                                  {std::string(kInputTargetNeutralKey), *target}};
        // The adaptation is a matrix in linear light with a zero offset, so black stays black. The
        // colour controls above work on encoded values and do need an offset.
        return Image(std::make_shared<detail::ColorNode>(
            node_, std::string(name), std::move(recorded), detail::ColorNode::Space::Linear, matrix,
            std::array<double, 3>{0, 0, 0}));
    }

    return rejected("no such filter");
}

std::string_view Image::operationName() const
{
    return node_ ? node_->name() : std::string_view("empty");
}

FilterParameters Image::parameters() const
{
    return node_ ? node_->parameters() : FilterParameters();
}

std::vector<Image> Image::inputs() const
{
    std::vector<Image> images;
    if (node_) {
        for (const NodeRef& input : node_->inputs()) {
            // Each returned image shares the existing node, so isSameImage() can match it against
            // the image the recipe was built from.
            images.emplace_back(input);
        }
    }
    return images;
}

namespace {
// Walks from the node down towards its sources, turning the wanted rectangle into the one each
// input has to supply. An input reached along several paths, for example as both picture and mask,
// collects the union of what each path reads. Shared nodes are visited once per path.
std::optional<Rect> regionOfInterestIn(const detail::ImageNode& node,
                                       const detail::ImageNode& input, const Rect& rect)
{
    // Nodes are matched by address, so a separately built image with equal pixels is not found.
    if (&node == &input) {
        return rect;
    }
    std::optional<Rect> region;
    const std::vector<NodeRef> inputs = node.inputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Rect wanted = node.regionOfInterest(i, rect);
        // Inputs that contribute nothing to the rectangle are skipped; otherwise one could be
        // reported with an empty region instead of as not read.
        if (wanted.isEmpty()) {
            continue;
        }
        if (const auto found = regionOfInterestIn(*inputs[i], input, wanted)) {
            region = region ? region->united(*found) : *found;
        }
    }
    return region;
}
} // namespace

std::optional<Rect> Image::regionOfInterest(const Image& input, const Rect& rect) const
{
    // An image without a node is part of no recipe, so the answer is nothing even when both images
    // are empty.
    if (!node_ || !input.node_) {
        return std::nullopt;
    }
    return regionOfInterestIn(*node_, *input.node_, rect);
}

} // namespace orvello::imaging
