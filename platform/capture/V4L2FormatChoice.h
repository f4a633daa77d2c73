#pragma once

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

// The pixel formats the backend converts to BGRA, most preferred first:
// uncompressed formats cost less to convert and lose nothing.
bool isConvertiblePixelFormat(std::uint32_t pixelFormat);

// The high preset: the largest size the camera delivers at 30 frames per
// second or more (29.97 counts), at the lowest such rate; if no size reaches
// 30, the largest size at its fastest rate. Between pixel formats offering
// the same size and rate class, NV12 before YUYV before MJPEG. Options in
// pixel formats the backend cannot convert, or of unusable sizes, are
// ignored; an error (EINVAL) if none is left.
Result<V4L2FormatChoice> chooseHighPresetFormat(const std::vector<V4L2FrameSizeOption>& options);

// "YUYV", "MJPG": the four characters of a V4L2 pixel format, for messages.
std::string v4l2PixelFormatName(std::uint32_t pixelFormat);

} // namespace orvello::capture
