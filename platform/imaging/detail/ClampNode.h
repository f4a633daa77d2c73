#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// The input with its edge pixels repeated outwards; infinite extent.
class ClampNode final : public ImageNode {
public:
    explicit ClampNode(NodeRef input);

    std::string_view name() const override { return "clamp"; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    Rect regionOfInterest(std::size_t index, const Rect& rect) const override;

    const NodeRef& input() const { return input_; }

    // The input pixels that rendering `region` reads: the region pulled into
    // the input's pixels (empty when the input has none).
    PixelRect sourceRegion(const PixelRect& region) const;

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    NodeRef input_;
};

} // namespace orvello::imaging::detail
