#pragma once

#include "foundation/ThreadChecks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvello::media {
class PixelBuffer;
}

namespace orvello::capture {

// The Y'CbCr encoding of a YUV frame: which matrix turns it into R'G'B' and
// whether it uses the full 0-255 range or the limited 16-235 (16-240 for
// chroma) range. RGB and JPEG frames carry their own and ignore it.
enum class YuvMatrix { Bt601, Bt709, Bt2020 };

// The layout of one camera frame as it arrives from the device.
struct CameraFrameLayout {
    // A V4L2 pixel format (isConvertiblePixelFormat in V4L2FormatChoice.h).
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes per row of the (first) plane; unused for MJPEG. The chroma
    // planes of YU12, YV12 and 422P have half of it, as V4L2 lays them out.
    std::uint32_t bytesPerLine = 0;
    YuvMatrix matrix = YuvMatrix::Bt601;
    bool isFullRange = false;
};

// The fewest bytes per row a frame of the format and width needs (0 for
// compressed formats and formats the converter does not know).
std::uint32_t minimumBytesPerLine(std::uint32_t pixelFormat, std::uint32_t width);

// Whether the format carries R'G'B' (RGB24, BGR24, RGB565, the 32-bit RGB
// formats) rather than Y'CbCr or JPEG.
bool isRgbPixelFormat(std::uint32_t pixelFormat);

// Whether frames of the format may have this size: chroma shared by pixel
// pairs needs an even width, chroma shared by row pairs an even height too.
bool isValidFrameSize(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height);

// The fewest bytes a whole frame of the layout needs, its rows
// bytesPerLine apart (1 for compressed formats: any payload may be a frame).
std::size_t minimumFrameBytes(const CameraFrameLayout& layout);

// Turns camera frames into 32-bit BGRA: MJPEG through libjpeg-turbo, the
// YUV, RGB and grey formats through libyuv, YUV with the layout's matrix and
// range (BT.601 limited range is what UVC webcams send; HD capture cards
// send BT.709).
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

    bool convertYuv(const CameraFrameLayout& layout, const std::uint8_t* data,
                    media::PixelBuffer& destination);
    bool convertRgb(const CameraFrameLayout& layout, const std::uint8_t* data,
                    media::PixelBuffer& destination);

    // Planes for packed 4:2:2 frames on their way through I422 (libyuv
    // converts packed formats with the BT.601 limited matrix only).
    std::vector<std::uint8_t> scratch_;
    // A row of 255s: the alpha of RGB formats whose fourth byte means
    // nothing.
    std::vector<std::uint8_t> opaqueRow_;
    void* decompressor_ = nullptr;
    // Whether the decompressor holds tables a frame brought along.
    bool hasCustomTables_ = false;
    bool hasLoggedJpegFailure_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::capture
