#pragma once

#include "imaging/Bitmap.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

namespace orvello::imaging::testing {

// A BGRA bitmap whose pixel at image coordinates (x, y) (origin bottom-left)
// is colour(x, y).
inline Bitmap makeBitmap(int width, int height,
                         const std::function<cv::Vec4b(int x, int y)>& colour)
{
    Bitmap bitmap(width, height);
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<cv::Vec4b*>(bitmap.row(row));
        for (int x = 0; x < width; ++x) {
            line[x] = colour(x, height - 1 - row);
        }
    }
    return bitmap;
}

inline Bitmap solidBitmap(int width, int height, cv::Vec4b colour)
{
    return makeBitmap(width, height, [&](int, int) { return colour; });
}

// Renders `rect` of the image; the pixel at image coordinates (x, y) is
// then at(x - rect.x, y - rect.y).
class Rendered {
public:
    Rendered(const Image& image, const Rect& rect)
        : bitmap_(*RenderContext().createBitmap(image, rect)), height_(bitmap_.height())
    {
    }

    // The pixel whose lower-left corner is (x, y) relative to the rectangle.
    cv::Vec4b at(int x, int y) const { return bitmap_.mat().at<cv::Vec4b>(height_ - 1 - y, x); }
    const Bitmap& bitmap() const { return bitmap_; }

private:
    Bitmap bitmap_;
    int height_;
};

} // namespace orvello::imaging::testing
