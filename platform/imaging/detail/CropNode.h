#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// The input limited to a rectangle: pixels whose centres lie outside it are 0.
class CropNode final : public ImageNode {
public:
    CropNode(NodeRef input, const Rect& rect);

    std::string_view name() const override { return "crop"; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    FilterParameters parameters() const override;
    Rect regionOfInterest(std::size_t index, const Rect& rect) const override;

    const NodeRef& input() const { return input_; }
    const Rect& rect() const { return rect_; }

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    NodeRef input_;
    Rect rect_;
};

} // namespace orvello::imaging::detail
