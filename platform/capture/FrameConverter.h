#pragma once

#include "foundation/ThreadChecks.h"

#include <cstddef>
#include <cstdint>

namespace orvello::media {
class PixelBuffer;
}

namespace orvello::capture {

// The layout of one camera frame as it arrives from the device.
struct CameraFrameLayout {
    // A V4L2 pixel format: V4L2_PIX_FMT_MJPEG (or _JPEG), _YUYV or _NV12.
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes per row of the (first) plane; unused for MJPEG.
    std::uint32_t bytesPerLine = 0;
};

// Turns camera frames into 32-bit BGRA: MJPEG through libjpeg-turbo, YUYV
// and NV12 through libyuv (BT.601, limited range, as UVC cameras send).
//
// Thread-bound: the decompressor it keeps is not shareable, so each capture
// thread has its own converter.
class FrameConverter {
public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Converts one frame into the destination, a writable BGRA buffer of the
    // frame's size. Frames that are too short, of another size than the
    // layout says (MJPEG), or not decodable are refused with one log line;
    // the destination's contents are then unspecified. MJPEG frames without
    // Huffman tables, as many UVC cameras send them, are decoded with the
    // standard tables. Recoverable JPEG damage (a few stray bytes) is
    // accepted; the picture is what the decoder made of it.
    bool convert(const CameraFrameLayout& layout, const std::uint8_t* data, std::size_t size,
                 media::PixelBuffer& destination);

private:
    bool decodeJpeg(const CameraFrameLayout& layout, const std::uint8_t* data, std::size_t size,
                    media::PixelBuffer& destination);
    void resetDecompressor();

    void* decompressor_ = nullptr;
    // Whether the decompressor holds tables a frame brought along.
    bool hasCustomTables_ = false;
    bool hasLoggedJpegFailure_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::capture
