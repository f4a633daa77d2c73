#pragma once

#include "capture/CaptureSizePreference.h"
#include "foundation/Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvello::capture {

// A frame interval as V4L2 gives it: numerator / denominator seconds per
// frame (1/30 is 30 frames per second).
struct V4L2Fraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;

    bool isValid() const { return numerator > 0 && denominator > 0; }
    double framesPerSecond() const;

    friend bool operator==(const V4L2Fraction&, const V4L2Fraction&) = default;
};

// One size a camera offers in one pixel format, with the frame intervals it
// offers there (empty when the driver does not say).
struct V4L2FrameSizeOption {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<V4L2Fraction> intervals;
};

// A stepwise (or, with steps of 1, continuous) range of sizes: every
// min + k * step up to max, in each direction.
struct V4L2SizeRange {
    std::uint32_t minWidth = 0;
    std::uint32_t maxWidth = 0;
    std::uint32_t stepWidth = 1;
    std::uint32_t minHeight = 0;
    std::uint32_t maxHeight = 0;
    std::uint32_t stepHeight = 1;
};

struct V4L2FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const V4L2FrameSize&, const V4L2FrameSize&) = default;
};

// The sizes of a range worth asking the driver's rates for: the smallest
// size on the range's steps that covers the preferred size (or the range's
// largest below it), and the largest size within the capture ceiling.
// Empty when the whole range lies above the ceiling or is malformed.
std::vector<V4L2FrameSize> candidateSizesInRange(const V4L2SizeRange& range,
                                                 const CaptureSizePreference& preference);

// What the session asks the camera for.
struct V4L2FormatChoice {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Invalid (0/0) when the camera states no intervals: the driver's default
    // rate is kept.
    V4L2Fraction interval;

    friend bool operator==(const V4L2FormatChoice&, const V4L2FormatChoice&) = default;
};

// The pixel formats the backend converts to BGRA: MJPEG/JPEG, the packed
// 4:2:2 formats (YUYV, UYVY, YVYU, VYUY), the 4:2:0 formats (NV12, NV21,
// YU12, YV12), 4:2:2 planar (422P), RGB24, BGR24, the 32-bit RGB formats
// (XR24, AR24, BX24, BA24, RGB565) and GREY.
bool isConvertiblePixelFormat(std::uint32_t pixelFormat);

// The capture format for a preference (CaptureSizePreference.h):
//
//  1. Only options in a convertible pixel format, of a size the format
//     allows (even widths for 4:2:2, even heights too for 4:2:0) and within
//     kMaxCaptureWidth x kMaxCaptureHeight count.
//  2. Options that reach 30 frames per second (29.97 counts) come first, at
//     the lowest such rate; without any, every option at its fastest rate.
//  3. Among those, by size: Covering takes the smallest area that covers the
//     preferred size, else the largest below it; Largest takes the largest.
//  4. At the same size, the format cheapest to convert: NV12, NV21, YUYV,
//     the other packed 4:2:2 formats, the planar YUV formats, the RGB
//     formats, MJPEG, then GREY (no colour); then a rate nearer 30 (or, below
//     30, the faster rate first, then the format).
//
// An error (EINVAL) if no option is left.
Result<V4L2FormatChoice> chooseCaptureFormat(const std::vector<V4L2FrameSizeOption>& options,
                                             const CaptureSizePreference& preference);

// "YUYV", "MJPG": the four characters of a V4L2 pixel format, for messages.
std::string v4l2PixelFormatName(std::uint32_t pixelFormat);

} // namespace orvello::capture
