#pragma once

#include "capture/V4L2FormatChoice.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct spa_pod;

namespace orvello::capture {

// A PipeWire raw video format (a spa_video_format) a PipeWire capture
// stream reads, and the V4L2 pixel format of the same layout the frame
// converter reads it as; 0 for BGRx and BGRA, which are copied.
struct PipeWireRawFormat {
    std::uint32_t format = 0;
    std::uint32_t pixelFormat = 0;
};

// The raw formats read now, most preferred first: those that need only a
// copy, then those the frame converter converts (isConvertiblePixelFormat),
// cheapest first. MJPEG comes after all of them.
std::vector<PipeWireRawFormat> readablePipeWireRawFormats();

// One size of one format a node offers, in the V4L2 backend's terms, so the
// V4L2 backend's format choice decides for PipeWire cameras too. BGRx and
// BGRA stand in the option as NV12 (both are the cheapest to read).
struct PipeWireOfferedFormat {
    V4L2FrameSizeOption option;
    // A spa_video_format; SPA_VIDEO_FORMAT_ENCODED for MJPEG.
    std::uint32_t format = 0;
};

// The readable formats, sizes and rates of one EnumFormat param of a node:
// every value of an enumeration, and for a range the preferred 1920 x 1080
// or 30 frames per second when it lies inside, and the range's ends.
// Nothing for an unreadable or malformed param.
std::vector<PipeWireOfferedFormat> pipeWireOfferedFormats(const spa_pod* enumFormat);

// The V4L2 backend's choice (chooseCaptureFormat, by the process's size preference) among what a
// node offers: the spa_video_format and the size and rate the stream then asks for exactly. Where
// BGRx or BGRA ties with NV12, the copy wins. Nothing when none is readable.
std::optional<std::pair<std::uint32_t, V4L2FormatChoice>>
choosePipeWireFormat(const std::vector<PipeWireOfferedFormat>& offered);

} // namespace orvello::capture
