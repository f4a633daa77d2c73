#pragma once

#include <opencv2/core.hpp>

namespace orvello::vision {

// Shrinks a BGRA image (CV_8UC4) to `size` by area averaging, as a model's
// input wants it: every source pixel counts, nothing aliases.
//
// OpenCV's area resampling is quick only for a factor of two and otherwise
// walks every block pixel by pixel (1920 × 1080 to 128 × 72 takes about
// 3 ms). This first averages whole f × f blocks for the largest factor f
// that divides the image and does not overshoot `size`, in one pass over
// the rows, then leaves OpenCV the small remainder.
//
// `reduced` is (re)allocated unless it already has the size and type, so a
// region of a larger matrix can be filled in place. `scratch` holds the
// intermediate image between calls.
void reduceByArea(const cv::Mat& bgra, cv::Size size, cv::Mat& reduced, cv::Mat& scratch);

// The f × f block average alone: the image's width and height must be
// multiples of f (1 ≤ f ≤ 64). Each channel is rounded to the nearest value.
void averageBlocks(const cv::Mat& bgra, int factor, cv::Mat& reduced);

} // namespace orvello::vision
