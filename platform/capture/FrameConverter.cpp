#include "capture/FrameConverter.h"

#include "foundation/Log.h"
#include "media/PixelBuffer.h"

#include <libyuv/convert_argb.h>
#include <limits>
#include <linux/videodev2.h>
#include <turbojpeg.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "FrameConverter");
    return logger;
}

bool fitsDestination(const CameraFrameLayout& layout, const media::PixelBuffer& destination)
{
    return destination.isWritable() && destination.pixelFormat() == media::kPixelFormat32BGRA &&
           std::uint32_t(destination.width()) == layout.width &&
           std::uint32_t(destination.height()) == layout.height;
}

// Whether the JPEG brings Huffman tables of its own (a DHT segment before
// its first scan). Reads the marker segments only, within the data.
bool hasHuffmanTables(const std::uint8_t* data, std::size_t size)
{
    std::size_t position = 2; // after SOI
    while (position + 4 <= size) {
        if (data[position] != 0xFF) {
            return false;
        }
        const std::uint8_t marker = data[position + 1];
        if (marker == 0xC4) {
            return true;
        }
        if (marker == 0xDA || marker == 0xD9) {
            return false;
        }
        if (marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            position += marker == 0xFF ? 1 : 2; // fill byte or a marker without length
            continue;
        }
        const std::size_t length = (std::size_t(data[position + 2]) << 8) | data[position + 3];
        if (length < 2) {
            return false;
        }
        position += 2 + length;
    }
    return false;
}

} // namespace

FrameConverter::FrameConverter() = default;

FrameConverter::~FrameConverter()
{
    if (decompressor_) {
        tjDestroy(static_cast<tjhandle>(decompressor_));
    }
}

bool FrameConverter::convert(const CameraFrameLayout& layout, const std::uint8_t* data,
                             std::size_t size, media::PixelBuffer& destination)
{
    const auto use = useChecker_.use();
    if (!data || !fitsDestination(layout, destination) ||
        layout.width > std::uint32_t(INT32_MAX / 4)) {
        log().error("Frame %ux%u does not fit its destination", layout.width, layout.height);
        return false;
    }
    const int width = int(layout.width);
    const int height = int(layout.height);
    const int destinationStride = int(destination.bytesPerRow());
    switch (layout.pixelFormat) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return decodeJpeg(layout, data, size, destination);
    case V4L2_PIX_FMT_YUYV: {
        const std::size_t needed = std::size_t(layout.bytesPerLine) * layout.height;
        if (width % 2 != 0 || layout.bytesPerLine < layout.width * 2 || size < needed ||
            layout.bytesPerLine > std::uint32_t(std::numeric_limits<int>::max())) {
            log().error("YUYV frame %ux%u: %zu bytes, %u per line, is too short", layout.width,
                        layout.height, size, layout.bytesPerLine);
            return false;
        }
        return libyuv::YUY2ToARGB(data, int(layout.bytesPerLine), destination.baseAddress(),
                                  destinationStride, width, height) == 0;
    }
    case V4L2_PIX_FMT_NV12: {
        const std::size_t lumaSize = std::size_t(layout.bytesPerLine) * layout.height;
        const std::size_t needed =
            lumaSize + std::size_t(layout.bytesPerLine) * (layout.height / 2);
        if (width % 2 != 0 || height % 2 != 0 || layout.bytesPerLine < layout.width ||
            size < needed || layout.bytesPerLine > std::uint32_t(std::numeric_limits<int>::max())) {
            log().error("NV12 frame %ux%u: %zu bytes, %u per line, is too short", layout.width,
                        layout.height, size, layout.bytesPerLine);
            return false;
        }
        const int stride = int(layout.bytesPerLine);
        return libyuv::NV12ToARGB(data, stride, data + lumaSize, stride, destination.baseAddress(),
                                  destinationStride, width, height) == 0;
    }
    default:
        log().error("Pixel format 0x%08x cannot be converted", layout.pixelFormat);
        return false;
    }
}

bool FrameConverter::decodeJpeg(const CameraFrameLayout& layout, const std::uint8_t* data,
                                std::size_t size, media::PixelBuffer& destination)
{
    if (size == 0 || size > std::size_t(std::numeric_limits<unsigned long>::max())) {
        return false;
    }
    // Tables persist in the decompressor from frame to frame. A frame
    // without tables must get the standard ones, not those of an earlier
    // frame that brought its own.
    const bool bringsTables = hasHuffmanTables(data, size);
    if (!bringsTables && hasCustomTables_) {
        resetDecompressor();
    }
    hasCustomTables_ = bringsTables;
    if (!decompressor_) {
        decompressor_ = tjInitDecompress();
        if (!decompressor_) {
            log().error("Cannot create a JPEG decompressor: %s", tjGetErrorStr2(nullptr));
            return false;
        }
    }
    auto* handle = static_cast<tjhandle>(decompressor_);
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colorspace) != 0) {
        if (!hasLoggedJpegFailure_) {
            log().error("MJPEG frame refused: %s", tjGetErrorStr2(handle));
            hasLoggedJpegFailure_ = true;
        }
        resetDecompressor();
        return false;
    }
    if (std::uint32_t(width) != layout.width || std::uint32_t(height) != layout.height) {
        if (!hasLoggedJpegFailure_) {
            log().error("MJPEG frame is %dx%d, the stream is %ux%u", width, height, layout.width,
                        layout.height);
            hasLoggedJpegFailure_ = true;
        }
        return false;
    }
    // The fast DCT and the merged upsampling: the chroma of a pixel pair
    // (4:2:2) or square (4:2:0) is used as it is for each of its pixels, as
    // the YUYV and NV12 conversions do, in one SIMD pass with the colour
    // conversion instead of a smoothing pass before it; a 1080p frame
    // decodes a tenth faster.
    const int result = tjDecompress2(
        handle, data, static_cast<unsigned long>(size), destination.baseAddress(), width,
        int(destination.bytesPerRow()), height, TJPF_BGRA, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
    if (result != 0) {
        const bool isWarning = tjGetErrorCode(handle) == TJERR_WARNING;
        if (!isWarning && !hasLoggedJpegFailure_) {
            log().error("MJPEG frame not decodable: %s", tjGetErrorStr2(handle));
            hasLoggedJpegFailure_ = true;
        }
        // A damaged frame may leave bogus tables in the decompressor, which
        // later frames without tables of their own would inherit.
        resetDecompressor();
        return isWarning;
    }
    return true;
}

void FrameConverter::resetDecompressor()
{
    if (decompressor_) {
        tjDestroy(static_cast<tjhandle>(decompressor_));
        decompressor_ = nullptr;
    }
}

} // namespace orvello::capture
