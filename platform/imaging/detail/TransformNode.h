#pragma once

#include "imaging/AffineTransform.h"
#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// The input moved by an invertible affine transform, resampled bilinearly
// in one pass. A crop or clamp directly below is folded into that pass:
// the resampling reads the crop's or clamp's own input, only the pixels
// inside the crop, and repeats the edge pixels of those; output pixels
// whose centres map outside the crop rectangle (or outside the input's
// extent) are 0. Edges therefore stay sharp and opaque.
// Axis-aligned transforms (the frame path's crop, scale and mirror) use the
// separable resampler, others cv::warpAffine. Strong reductions (scale
// below 1/2) average blocks of pixels first.
class TransformNode final : public ImageNode {
public:
    TransformNode(NodeRef input, const AffineTransform& transform, const AffineTransform& inverse);

    std::string_view name() const override { return "transform"; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    FilterParameters parameters() const override;
    Rect regionOfInterest(std::size_t index, const Rect& rect) const override;

    const NodeRef& input() const { return input_; }
    const AffineTransform& transform() const { return transform_; }
    const AffineTransform& inverse() const { return inverse_; }

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    Tile renderTranslated(const PixelRect& region, cv::Mat* destination) const;

    NodeRef input_;
    AffineTransform transform_;
    AffineTransform inverse_;
};

} // namespace orvello::imaging::detail
