#include "capture/FrameConverter.h"

#include "foundation/Log.h"
#include "media/PixelBuffer.h"

#include <algorithm>
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <limits>
#include <linux/videodev2.h>
#include <string>
#include <turbojpeg.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "FrameConverter");
    return logger;
}

// Demands the exact size, not just enough room: the converters below write layout.width by
// layout.height pixels and do no scaling.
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
    // The four bytes are the marker and its length field, so both can be read without running past
    // the data. A segment length that points beyond the end simply ends the loop.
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
        // The length is big-endian and counts its own two bytes but not the marker. A segment FF
        // DB 00 43 at position 2 has length 67, so the next marker is expected at 2 + 2 + 67 = 71.
        // A value below 2 cannot be valid and ends the search.
        const std::size_t length = (std::size_t(data[position + 2]) << 8) | data[position + 3];
        if (length < 2) {
            return false;
        }
        position += 2 + length;
    }
    return false;
}

bool isPackedYuv(std::uint32_t pixelFormat)
{
    return pixelFormat == V4L2_PIX_FMT_YUYV || pixelFormat == V4L2_PIX_FMT_UYVY ||
           pixelFormat == V4L2_PIX_FMT_YVYU || pixelFormat == V4L2_PIX_FMT_VYUY;
}

bool isChroma420(std::uint32_t pixelFormat)
{
    return pixelFormat == V4L2_PIX_FMT_NV12 || pixelFormat == V4L2_PIX_FMT_NV21 ||
           pixelFormat == V4L2_PIX_FMT_YUV420 || pixelFormat == V4L2_PIX_FMT_YVU420;
}

bool isPlanarOrSemiPlanarYuv(std::uint32_t pixelFormat)
{
    return isChroma420(pixelFormat) || pixelFormat == V4L2_PIX_FMT_YUV422P;
}

std::string fourCharacters(std::uint32_t pixelFormat)
{
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((pixelFormat >> shift) & 0xff);
        name += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return name;
}

const libyuv::YuvConstants* yuvConstants(YuvMatrix matrix, bool isFullRange)
{
    switch (matrix) {
    case YuvMatrix::Bt709:
        return isFullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case YuvMatrix::Bt2020:
        return isFullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case YuvMatrix::Bt601:
        break;
    }
    return isFullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

// Limited range to full range: luma 16-235 to 0-255, chroma 16-240 to
// 0-255 (128 stays 128): clamp to the range, take 16 off, scale by 255/219
// or 255/224 in 8-bit fixed point (298 and 291 / 256: within a tenth of a
// level) and round. Sixteen bytes at a time with SSE2 where there is SSE2.
struct RangeExpansion {
    int span;     // 219 for luma, 224 for chroma
    int gain;     // x 256
    int rounding; // added before the shift
};
constexpr RangeExpansion kLumaExpansion{219, 298, 128};
constexpr RangeExpansion kChromaExpansion{224, 291, 256};

inline std::uint8_t expanded(std::uint8_t value, const RangeExpansion& expansion)
{
    const int inRange = std::clamp(int(value) - 16, 0, expansion.span);
    return std::uint8_t(std::min((inRange * expansion.gain + expansion.rounding) >> 8, 255));
}

void expandToFullRange(const std::uint8_t* source, int sourceStride, std::uint8_t* destination,
                       int destinationStride, int width, int height,
                       const RangeExpansion& expansion)
{
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = source + std::ptrdiff_t(row) * sourceStride;
        std::uint8_t* out = destination + std::ptrdiff_t(row) * destinationStride;
        int x = 0;
#if defined(__SSE2__)
        const __m128i offset = _mm_set1_epi8(16);
        const __m128i span = _mm_set1_epi8(char(expansion.span));
        const __m128i gain = _mm_set1_epi16(short(expansion.gain));
        const __m128i rounding = _mm_set1_epi16(short(expansion.rounding));
        const __m128i zero = _mm_setzero_si128();
        for (; x + 16 <= width; x += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
            bytes = _mm_min_epu8(_mm_subs_epu8(bytes, offset), span);
            // At most 224 * 291 + 256 = 65440: the products fit 16 bits.
            __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), gain);
            __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), gain);
            low = _mm_srli_epi16(_mm_adds_epu16(low, rounding), 8);
            high = _mm_srli_epi16(_mm_adds_epu16(high, rounding), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
        }
#endif
        for (; x < width; ++x) {
            out[x] = expanded(in[x], expansion);
        }
    }
}

} // namespace

std::uint32_t minimumBytesPerLine(std::uint32_t pixelFormat, std::uint32_t width)
{
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
    case V4L2_PIX_FMT_RGB565:
        return width * 2;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_GREY:
        return width;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return width * 3;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
        return width * 4;
    default:
        return 0;
    }
}

bool isRgbPixelFormat(std::uint32_t pixelFormat)
{
    switch (pixelFormat) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
        return true;
    default:
        return false;
    }
}

bool isValidFrameSize(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0) {
        return false;
    }
    const bool sharesByPixelPairs =
        isPackedYuv(pixelFormat) || isPlanarOrSemiPlanarYuv(pixelFormat);
    return (!sharesByPixelPairs || width % 2 == 0) &&
           (!isChroma420(pixelFormat) || height % 2 == 0);
}

std::size_t minimumFrameBytes(const CameraFrameLayout& layout)
{
    const std::size_t line = layout.bytesPerLine;
    const std::size_t rows = layout.height;
    switch (layout.pixelFormat) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return 1;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
        return line * rows + line * (rows / 2);
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        return line * rows + 2 * (line / 2) * (rows / 2);
    case V4L2_PIX_FMT_YUV422P:
        return line * rows + 2 * (line / 2) * rows;
    default:
        return line * rows;
    }
}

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
    if (layout.pixelFormat == V4L2_PIX_FMT_MJPEG || layout.pixelFormat == V4L2_PIX_FMT_JPEG) {
        return decodeJpeg(layout, data, size, destination);
    }
    const std::uint32_t minimumLine = minimumBytesPerLine(layout.pixelFormat, layout.width);
    if (minimumLine == 0) {
        log().error("Pixel format 0x%08x cannot be converted", layout.pixelFormat);
        return false;
    }
    if (!isValidFrameSize(layout.pixelFormat, layout.width, layout.height) ||
        layout.bytesPerLine < minimumLine ||
        layout.bytesPerLine > std::uint32_t(std::numeric_limits<int>::max() / 2) ||
        size < minimumFrameBytes(layout)) {
        log().error("%s frame %ux%u: %zu bytes, %u per line, is too short",
                    fourCharacters(layout.pixelFormat).c_str(), layout.width, layout.height, size,
                    layout.bytesPerLine);
        return false;
    }
    if (isPackedYuv(layout.pixelFormat) || isPlanarOrSemiPlanarYuv(layout.pixelFormat) ||
        layout.pixelFormat == V4L2_PIX_FMT_GREY) {
        return convertYuv(layout, data, destination);
    }
    return convertRgb(layout, data, destination);
}

bool FrameConverter::convertYuv(const CameraFrameLayout& layout, const std::uint8_t* data,
                                media::PixelBuffer& destination)
{
    const std::uint32_t format = layout.pixelFormat;
    const int width = int(layout.width);
    const int height = int(layout.height);
    const int stride = int(layout.bytesPerLine);
    std::uint8_t* bgra = destination.baseAddress();
    const int bgraStride = int(destination.bytesPerRow());
    // libyuv's 8-bit arithmetic caps the blue-difference gain at 2.0, which
    // BT.709 (2.112) and BT.2020 (2.142) exceed at limited range: blue would
    // come out up to 5 % low. Such frames are first expanded to full range,
    // whose gains fit. BT.601 (2.018) loses less than one level and goes
    // straight through.
    const bool expands =
        !layout.isFullRange && layout.matrix != YuvMatrix::Bt601 && format != V4L2_PIX_FMT_GREY;
    const libyuv::YuvConstants* constants =
        yuvConstants(layout.matrix, layout.isFullRange || expands);
    const bool isBt601Limited = layout.matrix == YuvMatrix::Bt601 && !layout.isFullRange;
    const std::size_t lumaSize = std::size_t(layout.bytesPerLine) * layout.height;
    const int chromaWidth = (width + 1) / 2;
    // libyuv's "ARGB" is B, G, R, A in memory: the frame path's BGRA.
    if (format == V4L2_PIX_FMT_GREY) {
        return libyuv::I400ToARGBMatrix(data, stride, bgra, bgraStride, constants, width, height) ==
               0;
    }
    if (isPackedYuv(format)) {
        if (isBt601Limited && format == V4L2_PIX_FMT_YUYV) {
            return libyuv::YUY2ToARGB(data, stride, bgra, bgraStride, width, height) == 0;
        }
        if (isBt601Limited && format == V4L2_PIX_FMT_UYVY) {
            return libyuv::UYVYToARGB(data, stride, bgra, bgraStride, width, height) == 0;
        }
        // Another matrix or range, or the chroma swapped: split into I422
        // planes (the swap is a swap of the planes), then convert with the
        // matrix.
        const std::size_t planeY = std::size_t(width) * layout.height;
        const std::size_t planeC = std::size_t(chromaWidth) * layout.height;
        scratch_.resize(planeY + 2 * planeC);
        std::uint8_t* y = scratch_.data();
        std::uint8_t* first = y + planeY;
        std::uint8_t* second = first + planeC;
        const bool isSwapped = format == V4L2_PIX_FMT_YVYU || format == V4L2_PIX_FMT_VYUY;
        const bool isLumaFirst = format == V4L2_PIX_FMT_YUYV || format == V4L2_PIX_FMT_YVYU;
        const int split = isLumaFirst
                              ? libyuv::YUY2ToI422(data, stride, y, width, first, chromaWidth,
                                                   second, chromaWidth, width, height)
                              : libyuv::UYVYToI422(data, stride, y, width, first, chromaWidth,
                                                   second, chromaWidth, width, height);
        if (split != 0) {
            return false;
        }
        if (expands) {
            expandToFullRange(y, width, y, width, width, height, kLumaExpansion);
            expandToFullRange(first, chromaWidth, first, chromaWidth, chromaWidth, 2 * height,
                              kChromaExpansion);
        }
        return libyuv::I422ToARGBMatrix(y, width, isSwapped ? second : first, chromaWidth,
                                        isSwapped ? first : second, chromaWidth, bgra, bgraStride,
                                        constants, width, height) == 0;
    }
    if (format == V4L2_PIX_FMT_NV12 || format == V4L2_PIX_FMT_NV21) {
        const std::uint8_t* y = data;
        const std::uint8_t* uv = data + lumaSize;
        int yStride = stride;
        int uvStride = stride;
        if (expands) {
            const std::size_t planeY = std::size_t(width) * layout.height;
            const std::size_t planeUV = std::size_t(chromaWidth) * 2 * (layout.height / 2);
            scratch_.resize(planeY + planeUV);
            expandToFullRange(y, yStride, scratch_.data(), width, width, height, kLumaExpansion);
            expandToFullRange(uv, uvStride, scratch_.data() + planeY, chromaWidth * 2,
                              chromaWidth * 2, height / 2, kChromaExpansion);
            y = scratch_.data();
            uv = scratch_.data() + planeY;
            yStride = width;
            uvStride = chromaWidth * 2;
        }
        const auto convert =
            format == V4L2_PIX_FMT_NV12 ? libyuv::NV12ToARGBMatrix : libyuv::NV21ToARGBMatrix;
        return convert(y, yStride, uv, uvStride, bgra, bgraStride, constants, width, height) == 0;
    }
    // Planar: YU12 and YV12 (4:2:0), 422P; chroma rows at half the stride.
    const bool is420 = format != V4L2_PIX_FMT_YUV422P;
    const int chromaRows = is420 ? height / 2 : height;
    const int chromaStride = stride / 2;
    const std::uint8_t* y = data;
    const std::uint8_t* first = data + lumaSize;
    const std::uint8_t* second = first + std::size_t(chromaStride) * std::size_t(chromaRows);
    const bool isUFirst = format != V4L2_PIX_FMT_YVU420;
    const std::uint8_t* u = isUFirst ? first : second;
    const std::uint8_t* v = isUFirst ? second : first;
    int yStride = stride;
    int cStride = chromaStride;
    if (expands) {
        const std::size_t planeY = std::size_t(width) * layout.height;
        const std::size_t planeC = std::size_t(chromaWidth) * std::size_t(chromaRows);
        scratch_.resize(planeY + 2 * planeC);
        std::uint8_t* expandedU = scratch_.data() + planeY;
        std::uint8_t* expandedV = expandedU + planeC;
        expandToFullRange(y, yStride, scratch_.data(), width, width, height, kLumaExpansion);
        expandToFullRange(u, cStride, expandedU, chromaWidth, chromaWidth, chromaRows,
                          kChromaExpansion);
        expandToFullRange(v, cStride, expandedV, chromaWidth, chromaWidth, chromaRows,
                          kChromaExpansion);
        y = scratch_.data();
        u = expandedU;
        v = expandedV;
        yStride = width;
        cStride = chromaWidth;
    }
    const auto convert = is420 ? libyuv::I420ToARGBMatrix : libyuv::I422ToARGBMatrix;
    return convert(y, yStride, u, cStride, v, cStride, bgra, bgraStride, constants, width,
                   height) == 0;
}

bool FrameConverter::convertRgb(const CameraFrameLayout& layout, const std::uint8_t* data,
                                media::PixelBuffer& destination)
{
    const int width = int(layout.width);
    const int height = int(layout.height);
    const int stride = int(layout.bytesPerLine);
    std::uint8_t* bgra = destination.baseAddress();
    const int bgraStride = int(destination.bytesPerRow());
    int result = -1;
    bool needsOpaqueAlpha = false;
    switch (layout.pixelFormat) {
    case V4L2_PIX_FMT_RGB24: // R, G, B in memory: libyuv's RAW
        result = libyuv::RAWToARGB(data, stride, bgra, bgraStride, width, height);
        break;
    case V4L2_PIX_FMT_BGR24: // B, G, R in memory: libyuv's RGB24
        result = libyuv::RGB24ToARGB(data, stride, bgra, bgraStride, width, height);
        break;
    case V4L2_PIX_FMT_RGB565:
        result = libyuv::RGB565ToARGB(data, stride, bgra, bgraStride, width, height);
        break;
    case V4L2_PIX_FMT_XBGR32: // B, G, R, X in memory: already BGRA
    case V4L2_PIX_FMT_ABGR32:
        result = libyuv::ARGBCopy(data, stride, bgra, bgraStride, width, height);
        needsOpaqueAlpha = true;
        break;
    case V4L2_PIX_FMT_XRGB32: // X, R, G, B in memory: libyuv's BGRA
    case V4L2_PIX_FMT_ARGB32:
        result = libyuv::BGRAToARGB(data, stride, bgra, bgraStride, width, height);
        needsOpaqueAlpha = true;
        break;
    default:
        log().error("Pixel format 0x%08x cannot be converted", layout.pixelFormat);
        return false;
    }
    if (result != 0) {
        return false;
    }
    if (needsOpaqueAlpha) {
        // A camera's alpha (or padding) byte is no transparency: the
        // picture is opaque. One row of 255s, read again for every row.
        opaqueRow_.resize(layout.width, 0xFF);
        return libyuv::ARGBCopyYToAlpha(opaqueRow_.data(), 0, bgra, bgraStride, width, height) == 0;
    }
    return true;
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

// Does nothing when there is no decompressor. hasCustomTables_ is left as it is, since
// decodeJpeg() sets it afresh for each frame before it creates a new handle.
void FrameConverter::resetDecompressor()
{
    if (decompressor_) {
        tjDestroy(static_cast<tjhandle>(decompressor_));
        decompressor_ = nullptr;
    }
}

} // namespace orvello::capture
