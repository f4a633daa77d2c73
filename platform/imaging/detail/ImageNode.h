#pragma once

#include "foundation/Geometry.h"
#include "imaging/FilterParameters.h"
#include "imaging/detail/PixelRect.h"

#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace orvello::imaging::detail {

class ImageNode;
using NodeRef = std::shared_ptr<const ImageNode>;

// The pixels of one region of an image, 8 bits per channel, one or four
// channels. Row 0 is the region's top row (y = maxY - 1). A shared tile
// aliases memory owned elsewhere (a source buffer) and is copied before it
// is written.
struct Tile {
    cv::Mat pixels;
    bool isShared = false;
};

// One step of an image recipe. Nodes are immutable once built, so one node
// may be rendered from several threads at once.
class ImageNode {
public:
    ImageNode(Rect extent, int channels) : extent_(extent), channels_(channels) {}
    virtual ~ImageNode() = default;
    ImageNode(const ImageNode&) = delete;
    ImageNode& operator=(const ImageNode&) = delete;

    const Rect& extent() const { return extent_; }
    // 4 for B, G, R, A; 1 for a grey image.
    int channels() const { return channels_; }

    virtual std::string_view name() const = 0;
    virtual std::vector<NodeRef> inputs() const { return {}; }
    virtual FilterParameters parameters() const { return {}; }
    // The region of input `index` that rendering `rect` reads.
    virtual Rect regionOfInterest(std::size_t index, const Rect& rect) const;

    // Renders `region`. The result has the region's size and channels()
    // channels; pixels outside the extent are 0. When `destination` is given
    // (of that size and channel count) the node may render straight into it,
    // and the result then aliases it.
    Tile render(const PixelRect& region, cv::Mat* destination = nullptr) const;

protected:
    // render() without the session's reuse of shared steps.
    Tile renderUncached(const PixelRect& region, cv::Mat* destination) const;
    // Renders a region that lies inside the extent's pixels.
    virtual Tile renderInside(const PixelRect& region, cv::Mat* destination) const = 0;

private:
    Rect extent_;
    int channels_;
};

// The pixels whose centres are inside the node's extent.
PixelRect extentPixels(const ImageNode& node);

// The part `sub` of a tile that covers `tileRegion` (sub lies inside it).
cv::Mat subTile(const cv::Mat& tile, const PixelRect& tileRegion, const PixelRect& sub);

// A zeroed tile for the region (in `destination` when one is given).
Tile zeroTile(const PixelRect& region, int channels, cv::Mat* destination);

// The tile converted to `channels` channels: grey becomes opaque grey
// B = G = R, four channels become their luma.
cv::Mat convertChannels(const cv::Mat& pixels, int channels);

// `source` (holding `sourceRegion`) extended to `target` by repeating its
// edge pixels outwards; a view when `target` lies inside.
cv::Mat extendByRepeating(const cv::Mat& source, const PixelRect& sourceRegion,
                          const PixelRect& target);

// The part of `box` that rendering `target` with `box`'s edge pixels
// repeated outwards reads: `target` pulled into `box` (at least one pixel
// when `box` is not empty).
PixelRect pulledInto(const PixelRect& target, const PixelRect& box);

// A tile that may be written: the same one, or a copy of a shared one (into
// `destination` when given).
Tile writableTile(Tile tile, cv::Mat* destination);

// Runs body(begin, end) over rows [0, rows) in parallel stripes.
void parallelRows(int rows, const std::function<void(int, int)>& body);

} // namespace orvello::imaging::detail
