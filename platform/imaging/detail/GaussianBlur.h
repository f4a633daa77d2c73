#pragma once

#include "imaging/detail/PixelRect.h"

#include <opencv2/core/mat.hpp>

namespace orvello::imaging::detail {

// How a Gaussian of a given sigma is computed. Sigmas below 3 convolve at
// full resolution. Larger ones average f × f blocks (f about sigma / 2.5), convolve the reduced
// image with the remaining sigma and interpolate back bilinearly; the block average and the
// interpolation add variances of (f² − 1)/12 and (f² − 1)/6, which the reduced sigma leaves room
// for, so the whole kernel keeps the requested variance and a Gaussian shape.
struct BlurPlan {
    int factor = 1;          // block size f; 1 means full resolution
    double reducedSigma = 0; // sigma in reduced pixels (full resolution when f = 1)
    int reducedMargin = 0;   // reduced pixels needed on each side of a region
    int margin = 0;          // full-resolution pixels needed on each side

    static BlurPlan forSigma(double sigma);
};

// What lies outside the source: its edge pixels repeated (a clamped image),
// or nothing (transparent black).
enum class Edges { repeat, transparent };

// Blurs the pixels of `region`. `source` holds `sourceRegion`; outside it
// lies what `edges` says. `source` has 8-bit channels (one or four); so has
// the result, which has the region's size. `imagePixels` are the pixels of
// the whole image blurred: the reduced grid is anchored to its left and top
// edges, so every region of one image renders alike. Renders into
// `destination` when one is given (of the region's size and type).
cv::Mat gaussianBlur(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                     double sigma, const PixelRect& imagePixels, Edges edges,
                     cv::Mat* destination = nullptr);

} // namespace orvello::imaging::detail
