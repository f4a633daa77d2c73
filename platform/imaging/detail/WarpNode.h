#pragma once

#include "imaging/WarpKernel.h"
#include "imaging/detail/ImageNode.h"
#include "imaging/detail/WarpFunctions.h"

#include <vector>

namespace orvello::imaging::detail {

// A warp kernel applied to an input. Outside the kernel's domain (when it
// declares one) the input passes through untouched, so only the warped part
// is resampled.
class WarpNode final : public ImageNode {
public:
    WarpNode(NodeRef input, const Rect& extent, std::shared_ptr<const WarpFunctions> functions,
             WarpKernel::RegionOfInterest regionOfInterest,
             std::vector<OrvelloWarpArgument> arguments);

    std::string_view name() const override { return name_; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    FilterParameters parameters() const override;
    Rect regionOfInterest(std::size_t index, const Rect& rect) const override;

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    OrvelloWarpArguments abiArguments() const;
    PixelRect inputRegion(const PixelRect& region) const;

    NodeRef input_;
    std::shared_ptr<const WarpFunctions> functions_;
    WarpKernel::RegionOfInterest regionOfInterest_;
    std::vector<OrvelloWarpArgument> arguments_;
    std::string name_;
};

} // namespace orvello::imaging::detail
