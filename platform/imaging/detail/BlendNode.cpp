/*
 * Blends an input over a background through a mask, one 8-bit tile at a time. The background is
 * rendered first and, where its memory may be overwritten, becomes the result as well. Input and
 * mask are converted to matching layouts, and the rows are then blended in parallel. The output
 * has the larger channel count of input and background, so grey over colour gives colour.
 */
#include "imaging/detail/BlendNode.h"

#include "imaging/Image.h"
#include "imaging/detail/PixelKernels.h"
#include "imaging/detail/TileAllocator.h"

#include <cstdint>

namespace orvello::imaging::detail {

namespace {
Rect unitedExtent(const ImageNode& input, const ImageNode& background)
{
    // An infinite extent on either side makes the result infinite without doing arithmetic on it.
    if (isInfinite(input.extent()) || isInfinite(background.extent())) {
        return infiniteRect();
    }
    return input.extent().united(background.extent());
}
} // namespace

// The base class is initialised before the members, so the extents and channel counts are read
// before the references are moved away.
BlendNode::BlendNode(NodeRef input, NodeRef background, NodeRef mask)
    : ImageNode(unitedExtent(*input, *background),
                std::max(input->channels(), background->channels())),
      input_(std::move(input)), background_(std::move(background)), mask_(std::move(mask))
{
}

FilterParameters BlendNode::parameters() const
{
    return {{std::string(kInputBackgroundImageKey), Image(background_)},
            {std::string(kInputMaskImageKey), Image(mask_)}};
}

Tile BlendNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    const int channelCount = channels();
    // The background first: when it is a blur of the input, it renders the
    // larger area of the two, which the input then reuses.
    Tile background = background_->render(region, destination);
    // The input is rendered without the destination, which may already hold the background.
    const cv::Mat input = convertChannels(input_->render(region).pixels, channelCount);
    const cv::Mat mask = convertChannels(mask_->render(region).pixels, 1);
    cv::Mat result;
    // A shared tile may have other readers, so blending into it would spoil their pixels. The
    // exception is a tile that starts at the destination's own memory, which is there to be
    // written. A tile with too few channels cannot hold the result in either case.
    if (background.pixels.channels() == channelCount &&
        (!background.isShared ||
         (destination != nullptr && background.pixels.data == destination->data))) {
        result = background.pixels; // blend in place
    } else if (destination != nullptr) {
        // The converted background has the destination's size and, as required of the caller, its
        // type, so the copy stays in that memory.
        convertChannels(background.pixels, channelCount).copyTo(*destination);
        result = *destination;
    } else {
        result = newTile(region.height, region.width, CV_8UC(channelCount));
        convertChannels(background.pixels, channelCount).copyTo(result);
    }

    // Each row reads and writes only its own pixels, so the stripes need no locking. The result
    // row is both background and output.
    parallelRows(region.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            blendRow(input.ptr<std::uint8_t>(row), result.ptr<std::uint8_t>(row),
                     mask.ptr<std::uint8_t>(row), result.ptr<std::uint8_t>(row), region.width,
                     channelCount);
        }
    });
    return {result, false};
}

} // namespace orvello::imaging::detail
