#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// The input convolved with a Gaussian. Over a clamped input the blur reads
// the clamp's own input and repeats its edges itself, without building the
// repeated border in memory. The blur of an enlargement (a mask scaled up to
// the frame) is done before the enlargement, with the sigma divided by the
// scale, and left out when that sigma is too small to matter.
class BlurNode final : public ImageNode {
public:
    BlurNode(NodeRef input, double sigma);

    std::string_view name() const override { return "gaussianBlur"; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    FilterParameters parameters() const override;
    Rect regionOfInterest(std::size_t index, const Rect& rect) const override;

    double sigma() const { return sigma_; }

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    // The same image as an enlargement of a blurred smaller one, or nothing.
    NodeRef blurBeforeEnlarging() const;

    NodeRef input_;
    double sigma_;
};

} // namespace orvello::imaging::detail
