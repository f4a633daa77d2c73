#pragma once

#include "imaging/detail/ImageNode.h"

namespace orvello::imaging::detail {

// Pixels in memory (a pixel buffer or a bitmap), top row first, with the
// extent (0, 0, width, height). `owner` keeps the memory alive.
class SourceNode final : public ImageNode {
public:
    SourceNode(cv::Mat pixels, std::shared_ptr<const void> owner);

    std::string_view name() const override { return "source"; }
    const cv::Mat& pixels() const { return pixels_; }

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    cv::Mat pixels_;
    std::shared_ptr<const void> owner_;
};

} // namespace orvello::imaging::detail
