/*
 * Allocates, adopts and copies pixel matrices; an unsuitable size or matrix type leaves the bitmap
 * empty instead of raising an error.
 */
#include "imaging/Bitmap.h"

namespace orvello::imaging {

Bitmap::Bitmap(int width, int height, Format format)
{
    if (width > 0 && height > 0) {
        // cv::Mat takes rows first, hence height before width.
        pixels_ = cv::Mat::zeros(height, width, format == Format::Gray ? CV_8UC1 : CV_8UC4);
    }
}

Bitmap::Bitmap(cv::Mat pixels)
{
    if (!pixels.empty() && pixels.depth() == CV_8U &&
        (pixels.channels() == 1 || pixels.channels() == 4)) {
        pixels_ = std::move(pixels);
    }
}

Bitmap Bitmap::clone() const
{
    return Bitmap(pixels_.clone());
}

} // namespace orvello::imaging
