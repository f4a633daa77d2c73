#pragma once

#include <opencv2/core/mat.hpp>

namespace orvello::imaging::detail {

// Bilinear resampling along the axes, the frame path's crop + scale +
// mirror in one pass: destination pixel (column j, row i) samples the
// source at column ax·j + bx, row ay·i + by (pixel centres at integers;
// either factor may be negative). Edge pixels repeat. 8-bit, one or four
// channels; `destination` must have its size and type already.
//
// Rows are first resampled horizontally, each source row once, then
// blended vertically; both steps are vectorised.
void resampleAxisAligned(const cv::Mat& source, cv::Mat& destination, double ax, double bx,
                         double ay, double by);

} // namespace orvello::imaging::detail
