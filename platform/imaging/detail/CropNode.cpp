#include "imaging/detail/CropNode.h"

namespace orvello::imaging::detail {

CropNode::CropNode(NodeRef input, const Rect& rect)
    : ImageNode(input->extent().intersected(rect), input->channels()), input_(std::move(input)),
      rect_(rect)
{
}

FilterParameters CropNode::parameters() const
{
    return {{"inputRectangle", Vector(rect_.x, rect_.y, rect_.width, rect_.height)}};
}

Rect CropNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    return rect.intersected(rect_);
}

Tile CropNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    // The region lies inside the extent, which lies inside the crop rectangle.
    return input_->render(region, destination);
}

} // namespace orvello::imaging::detail
