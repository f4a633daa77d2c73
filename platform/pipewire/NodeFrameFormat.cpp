#include "pipewire/NodeFrameFormat.h"

#include "media/PixelBuffer.h"
#include "pipewire/FrameCopy.h"

#include <algorithm>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

namespace orvello::pipewire {

bool isOffered(const NodeFrameFormat& format)
{
    const bool isOfferedFormat = std::find(kNodePixelFormats.begin(), kNodePixelFormats.end(),
                                           format.pixelFormat) != kNodePixelFormats.end();
    const bool isOfferedSize =
        std::find(kNodeFrameSizes.begin(), kNodeFrameSizes.end(),
                  std::array<std::int32_t, 2>{format.width, format.height}) !=
        kNodeFrameSizes.end();
    return isOfferedFormat && isOfferedSize;
}

const char* toString(NodePixelFormat pixelFormat)
{
    switch (pixelFormat) {
    case NodePixelFormat::Bgra:
        return "BGRA";
    case NodePixelFormat::I420:
        return "I420";
    case NodePixelFormat::Nv12:
        return "NV12";
    case NodePixelFormat::Yuy2:
        return "YUY2";
    }
    return "?";
}

std::string describe(const NodeFrameFormat& format)
{
    return std::string(toString(format.pixelFormat)) + " " + std::to_string(format.width) + "x" +
           std::to_string(format.height);
}

NodeFrameLayout layoutOf(const NodeFrameFormat& format)
{
    const auto width = std::size_t(std::max(format.width, 0));
    const auto height = std::size_t(std::max(format.height, 0));
    // Chroma of odd sizes rounds up, as every consumer computes it.
    const std::size_t chromaWidth = (width + 1) / 2;
    const std::size_t chromaHeight = (height + 1) / 2;
    NodeFrameLayout layout;
    switch (format.pixelFormat) {
    case NodePixelFormat::Bgra:
        layout.planes[0] = {0, width * 4, height};
        layout.planeCount = 1;
        break;
    case NodePixelFormat::Yuy2:
        layout.planes[0] = {0, chromaWidth * 4, height};
        layout.planeCount = 1;
        break;
    case NodePixelFormat::I420:
        layout.planes[0] = {0, width, height};
        layout.planes[1] = {width * height, chromaWidth, chromaHeight};
        layout.planes[2] = {width * height + chromaWidth * chromaHeight, chromaWidth,
                            chromaHeight};
        layout.planeCount = 3;
        break;
    case NodePixelFormat::Nv12:
        layout.planes[0] = {0, width, height};
        layout.planes[1] = {width * height, chromaWidth * 2, chromaHeight};
        layout.planeCount = 2;
        break;
    }
    const auto& last = layout.planes[layout.planeCount - 1];
    layout.size = last.offset + last.stride * last.rows;
    return layout;
}

bool NodeFrameConverter::convert(const media::PixelBuffer& source, const NodeFrameFormat& format,
                                 std::span<std::uint8_t> destination)
{
    const NodeFrameLayout layout = layoutOf(format);
    if (source.pixelFormat() != media::kPixelFormat32BGRA || source.width() <= 0 ||
        source.height() <= 0 || format.width <= 0 || format.height <= 0 ||
        destination.size() < layout.size) {
        return false;
    }
    const int width = format.width;
    const int height = format.height;

    // The largest centred part of the source with the destination's aspect
    // ratio (a 4:3 frame from a 16:9 one loses its sides, as a webcam's
    // 4:3 mode does).
    int cropWidth = source.width();
    int cropHeight = source.height();
    if (std::int64_t(cropWidth) * height > std::int64_t(cropHeight) * width) {
        cropWidth = int(std::int64_t(cropHeight) * width / height);
    } else {
        cropHeight = int(std::int64_t(cropWidth) * height / width);
    }
    const int cropX = (source.width() - cropWidth) / 2;
    const int cropY = (source.height() - cropHeight) / 2;
    const std::uint8_t* cropped =
        source.baseAddress() + std::size_t(cropY) * source.bytesPerRow() + std::size_t(cropX) * 4;
    const int sourceStride = int(source.bytesPerRow());

    // libyuv's "ARGB" is B, G, R, A in memory: the output stream's BGRA.
    const std::uint8_t* bgra = cropped;
    int bgraStride = sourceStride;
    const bool isScaled = cropWidth != width || cropHeight != height;
    if (format.pixelFormat == NodePixelFormat::Bgra) {
        if (!isScaled) {
            copyFrameRows(destination.data(), layout.planes[0].stride, cropped,
                          source.bytesPerRow(), std::size_t(width) * 4, std::size_t(height));
            return true;
        }
        return libyuv::ARGBScale(cropped, sourceStride, cropWidth, cropHeight, destination.data(),
                                 int(layout.planes[0].stride), width, height,
                                 libyuv::kFilterBilinear) == 0;
    }
    if (isScaled) {
        // Scaled first, converted second: the conversion then runs on the
        // smaller picture.
        scaled_.resize(std::size_t(width) * std::size_t(height) * 4);
        if (libyuv::ARGBScale(cropped, sourceStride, cropWidth, cropHeight, scaled_.data(),
                              width * 4, width, height, libyuv::kFilterBilinear) != 0) {
            return false;
        }
        bgra = scaled_.data();
        bgraStride = width * 4;
    }
    std::uint8_t* base = destination.data();
    const auto plane = [&](std::size_t index) { return base + layout.planes[index].offset; };
    const auto stride = [&](std::size_t index) { return int(layout.planes[index].stride); };
    switch (format.pixelFormat) {
    case NodePixelFormat::I420:
        return libyuv::ARGBToI420(bgra, bgraStride, plane(0), stride(0), plane(1), stride(1),
                                  plane(2), stride(2), width, height) == 0;
    case NodePixelFormat::Nv12:
        return libyuv::ARGBToNV12(bgra, bgraStride, plane(0), stride(0), plane(1), stride(1), width,
                                  height) == 0;
    case NodePixelFormat::Yuy2:
        return libyuv::ARGBToYUY2(bgra, bgraStride, plane(0), stride(0), width, height) == 0;
    case NodePixelFormat::Bgra:
        break;
    }
    return false;
}

} // namespace orvello::pipewire
