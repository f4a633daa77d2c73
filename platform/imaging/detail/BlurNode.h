#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// The input convolved with a Gaussian. Over a clamped input the blur reads
// the clamp's own input and repeats its edges itself, without building the
// repeated border in memory.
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
    NodeRef input_;
    double sigma_;
};

} // namespace orvello::imaging::detail
