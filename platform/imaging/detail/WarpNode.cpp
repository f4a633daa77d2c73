/*
 * Bends an input image by asking a warp function, for each output pixel, where in the input to
 * sample. renderInside() first narrows the work to the function's domain, renders the input over
 * the whole region, and then overwrites just the active part. The extra source area needed for
 * that comes from inputRegion(), which consults the optional region-of-interest callback. The warp
 * and domain functions both see the arguments through the struct that abiArguments() builds, and a
 * non-zero result from the warp leaves the input picture in place.
 */
#include "imaging/detail/WarpNode.h"

#include <atomic>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace orvello::imaging::detail {

// Neither input nor functions may be null, as both are dereferenced here. The base class reads the
// channel count before input is moved away, and name_ reads functions_, so functions_ has to stay
// declared ahead of name_.
WarpNode::WarpNode(NodeRef input, const Rect& extent,
                   std::shared_ptr<const WarpFunctions> functions,
                   WarpKernel::RegionOfInterest regionOfInterest,
                   std::vector<OrvelloWarpArgument> arguments)
    : ImageNode(extent, input->channels()), input_(std::move(input)),
      functions_(std::move(functions)), regionOfInterest_(std::move(regionOfInterest)),
      arguments_(std::move(arguments)), name_("warp:" + functions_->name)
{
}

OrvelloWarpArguments WarpNode::abiArguments() const
{
    // Lends a pointer into arguments_ without copying, so the result must not outlive this node.
    return {ORVELLO_WARP_ABI_VERSION, static_cast<std::uint32_t>(arguments_.size()),
            arguments_.data()};
}

FilterParameters WarpNode::parameters() const
{
    FilterParameters parameters;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const OrvelloWarpArgument& argument = arguments_[i];
        const double* c = argument.components;
        // Counts 1 to 3 use that many components; any other count reads all four. A first argument
        // with count 2 and components 5 and 7 is stored as "argument0" with Vector(5, 7).
        FilterValue value = argument.count == 1   ? FilterValue(c[0])
                            : argument.count == 2 ? FilterValue(Vector(c[0], c[1]))
                            : argument.count == 3 ? FilterValue(Vector(c[0], c[1], c[2]))
                                                  : FilterValue(Vector(c[0], c[1], c[2], c[3]));
        parameters.set("argument" + std::to_string(i), std::move(value));
    }
    return parameters;
}

Rect WarpNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    return regionOfInterest_ ? regionOfInterest_(0, rect) : rect;
}

PixelRect WarpNode::inputRegion(const PixelRect& region) const
{
    const Rect wanted = regionOfInterest(0, region.toRect());
    // Infinite or NaN bounds cannot become whole pixel bounds, so these and an empty answer fall
    // back to the region being rendered.
    if (!std::isfinite(wanted.x) || !std::isfinite(wanted.y) || !std::isfinite(wanted.width) ||
        !std::isfinite(wanted.height) || wanted.isEmpty()) {
        return region;
    }
    return PixelRect::enclosing(wanted);
}

Tile WarpNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    const OrvelloWarpArguments arguments = abiArguments();

    // The part that moves; everywhere else the output is the input.
    PixelRect active = region;
    // Without a domain function, or when it fails or reports non-finite bounds, active stays the
    // whole region and every pixel is warped.
    if (functions_->domain != nullptr) {
        OrvelloWarpRect domain{};
        if (functions_->domain(&arguments, &domain) == 0) {
            const Rect rect{domain.x, domain.y, domain.width, domain.height};
            if (std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
                std::isfinite(rect.height)) {
                active = region.intersected(PixelRect::enclosing(rect).grownBy(1, 1));
            }
        }
    }
    if (active.isEmpty()) {
        return input_->render(region, destination);
    }

    // The input goes in first over the full region, so pixels outside active are already final and
    // the early returns below still give a complete picture.
    Tile result = writableTile(input_->render(region, destination), destination);
    const PixelRect sourceRegion = inputRegion(active);
    if (sourceRegion.isEmpty()) {
        return result;
    }
    // cv::remap cannot work in place, so the samples come from a second render that is not given
    // the destination.
    const cv::Mat source = input_->render(sourceRegion).pixels;

    // Sample positions in the source tile's coordinates (column, row; pixel
    // centres at integers).
    cv::Mat mapX(active.height, active.width, CV_32F);
    cv::Mat mapY(active.height, active.width, CV_32F);
    // Atomic because several row bands may report a rejection at once.
    std::atomic<bool> isRejected{false};
    parallelRows(active.height, [&](int begin, int end) {
        std::vector<OrvelloWarpPoint> destinationPoints(active.width);
        std::vector<OrvelloWarpPoint> sourcePoints(active.width);
        for (int row = begin; row < end; ++row) {
            // Image y grows upwards while rows count downwards, and 0.5 addresses the pixel
            // centre. With maxY() at 4, row 0 gives y = 3.5 and row 3 gives 0.5.
            const double y = active.maxY() - row - 0.5;
            for (int column = 0; column < active.width; ++column) {
                destinationPoints[column] = {active.x + column + 0.5, y};
            }
            // Starting from the destination positions makes a point that the function leaves
            // unwritten an identity mapping.
            sourcePoints = destinationPoints;
            if (functions_->warp(&arguments, destinationPoints.data(), sourcePoints.data(),
                                 static_cast<std::uint32_t>(active.width)) != 0) {
                isRejected = true;
                // Ends this band only. Its remaining map rows stay unset, which is why isRejected
                // is tested before the maps are used.
                return;
            }
            float* xs = mapX.ptr<float>(row);
            float* ys = mapY.ptr<float>(row);
            for (int column = 0; column < active.width; ++column) {
                OrvelloWarpPoint p = sourcePoints[column];
                if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                    p = destinationPoints[column];
                }
                const double u = p.x - sourceRegion.x - 0.5;
                const double v = sourceRegion.maxY() - p.y - 0.5;
                // Limits keep far-off points within float range while still allowing positions
                // past the edge, where BORDER_REPLICATE supplies the edge pixel. For a source 100
                // wide the last column is 99 and u is held between -2 and 101.
                xs[column] = static_cast<float>(std::clamp(u, -2.0, sourceRegion.width + 1.0));
                ys[column] = static_cast<float>(std::clamp(v, -2.0, sourceRegion.height + 1.0));
            }
        }
    });
    if (isRejected) {
        return result; // the kernel yields nothing: the input as it is
    }
    // The target has the size of active and refers to the result's pixels; remap keeps existing
    // memory only while size and type match.
    cv::Mat target = subTile(result.pixels, region, active);
    cv::remap(source, target, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return result;
}

} // namespace orvello::imaging::detail
