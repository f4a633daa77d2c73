#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// "CIBlendWithMask": input · mask + background · (1 − mask), the mask read
// as grey (a four-channel mask by its luma). The extent is the union of the
// input's and the background's.
class BlendNode final : public ImageNode {
public:
    BlendNode(NodeRef input, NodeRef background, NodeRef mask);

    std::string_view name() const override { return "CIBlendWithMask"; }
    std::vector<NodeRef> inputs() const override { return {input_, background_, mask_}; }
    FilterParameters parameters() const override;

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    NodeRef input_;
    NodeRef background_;
    NodeRef mask_;
};

} // namespace orvello::imaging::detail
