#include "pipewire/NodeFrameFormat.h"

#include "media/PixelBuffer.h"
#include "pipewire/FrameCopy.h"

#include <algorithm>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace orvello::pipewire {
namespace {

// Scaling by 2/3 (1080p to 720p, the size most often asked for) by area:
// every 3 x 3 block of the source becomes 2 x 2, each output sample the
// average of the 1.5 x 1.5 source samples it covers. libyuv's general
// scaler does this ratio with a column filter that costs more than the
// whole 1080p copy; here the rows are blended with libyuv's row
// interpolation and the columns with one shuffle and one multiply-add per
// eight output bytes.
//
// A column step takes 12 source bytes and makes 8: out[i] is
// (kWeights[2i] * in[kPicks[2i]] + kWeights[2i+1] * in[kPicks[2i+1]]) / 3.
struct ColumnStep {
    std::uint8_t picks[16];
    std::int8_t weights[16];
};
// One byte per sample (Y, U or V planes): four groups of three samples.
constexpr ColumnStep kPlaneStep{{0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11},
                                {2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2}};
// Four bytes per pixel (BGRA): one group of three pixels.
constexpr ColumnStep kBgraStep{{0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11},
                               {2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2}};

void columnStepScalar(const ColumnStep& step, const std::uint8_t* in, std::uint8_t* out)
{
    for (std::size_t i = 0; i < 8; ++i) {
        const int sum = step.weights[2 * i] * in[step.picks[2 * i]] +
                        step.weights[2 * i + 1] * in[step.picks[2 * i + 1]];
        out[i] = std::uint8_t((sum + 1) / 3);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void columnsSsse3(const ColumnStep& step, const std::uint8_t* in,
                                                   std::uint8_t* out, std::size_t steps)
{
    const __m128i picks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.picks));
    const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.weights));
    const __m128i one = _mm_set1_epi16(1);
    // x / 3 rounded, exact for every sum up to 765: (x + 1) * 21846 >> 16.
    const __m128i third = _mm_set1_epi16(21846);
    for (std::size_t i = 0; i < steps; ++i, in += 12, out += 8) {
        const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i pairs = _mm_shuffle_epi8(source, picks);
        const __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(pairs, weights), one);
        const __m128i averaged = _mm_mulhi_epu16(sums, third);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(averaged, averaged));
    }
}

bool hasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// One row: `rowBytes` (a multiple of 12) source bytes into 2/3 as many.
void scaleColumnsTwoThirds(const ColumnStep& step, const std::uint8_t* in, std::size_t rowBytes,
                           std::uint8_t* out)
{
    const std::size_t steps = rowBytes / 12;
    std::size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Each vector step reads 16 bytes: the last step, which would read past
    // the row, is the scalar one's.
    if (hasSsse3() && steps > 1) {
        columnsSsse3(step, in, out, steps - 1);
        done = steps - 1;
    }
#endif
    for (; done < steps; ++done) {
        columnStepScalar(step, in + done * 12, out + done * 8);
    }
}

// `rows` rows of `rowBytes` bytes (both multiples of 3; bytes of whole
// pixels) into 2/3 of each, three source rows at a time so that the blended
// rows (`scratch`) stay in the cache.
void scaleTwoThirds(const ColumnStep& step, const std::uint8_t* source, std::size_t sourceStride,
                    std::size_t rowBytes, std::size_t rows, std::uint8_t* destination,
                    std::size_t destinationStride, std::vector<std::uint8_t>& scratch)
{
    scratch.resize(rowBytes * 2);
    std::uint8_t* first = scratch.data();
    std::uint8_t* second = scratch.data() + rowBytes;
    for (std::size_t group = 0; group < rows / 3; ++group) {
        const std::uint8_t* row0 = source + group * 3 * sourceStride;
        const std::uint8_t* row1 = row0 + sourceStride;
        const std::uint8_t* row2 = row1 + sourceStride;
        // 2/3 of row 0 and 1/3 of row 1; 1/3 of row 1 and 2/3 of row 2
        // (libyuv blends with 85/256 of its second row).
        libyuv::InterpolatePlane(row0, 0, row1, 0, first, 0, int(rowBytes), 1, 85);
        libyuv::InterpolatePlane(row2, 0, row1, 0, second, 0, int(rowBytes), 1, 85);
        std::uint8_t* out = destination + group * 2 * destinationStride;
        scaleColumnsTwoThirds(step, first, rowBytes, out);
        scaleColumnsTwoThirds(step, second, rowBytes, out + destinationStride);
    }
}

} // namespace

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
        layout.planes[2] = {width * height + chromaWidth * chromaHeight, chromaWidth, chromaHeight};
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
    // Exactly 2/3 (1080p to 720p), with chroma planes of whole groups too.
    const bool isTwoThirds = cropWidth * 2 == width * 3 && cropHeight * 2 == height * 3 &&
                             cropWidth % 6 == 0 && cropHeight % 6 == 0;
    if (format.pixelFormat == NodePixelFormat::Bgra) {
        if (isTwoThirds) {
            scaleTwoThirds(kBgraStep, cropped, source.bytesPerRow(), std::size_t(cropWidth) * 4,
                           std::size_t(cropHeight), destination.data(), layout.planes[0].stride,
                           rowScaled_);
            return true;
        }
        if (!isScaled) {
            copyFrameRows(destination.data(), layout.planes[0].stride, cropped,
                          source.bytesPerRow(), std::size_t(width) * 4, std::size_t(height));
            return true;
        }
        return libyuv::ARGBScale(cropped, sourceStride, cropWidth, cropHeight, destination.data(),
                                 int(layout.planes[0].stride), width, height,
                                 libyuv::kFilterBilinear) == 0;
    }
    std::uint8_t* base = destination.data();
    const auto plane = [&](std::size_t index) {
        return base + layout.planes[index].offset;
    };
    const auto stride = [&](std::size_t index) {
        return int(layout.planes[index].stride);
    };
    if (isTwoThirds) {
        // Six source rows at a time (three chroma rows): converted (libyuv's
        // conversion is the cheap part), the three planes scaled to four
        // rows (two of chroma), and for NV12 and YUY2 repacked, all within
        // the cache.
        constexpr int kRows = 6;
        const NodeFrameLayout strip = layoutOf({NodePixelFormat::I420, cropWidth, kRows});
        const NodeFrameLayout small = layoutOf({NodePixelFormat::I420, width, kRows / 3 * 2});
        converted_.resize(strip.size);
        scaled_.resize(small.size);
        std::uint8_t* in[3];
        std::uint8_t* out[3];
        for (std::size_t i = 0; i < 3; ++i) {
            in[i] = converted_.data() + strip.planes[i].offset;
            out[i] = scaled_.data() + small.planes[i].offset;
        }
        const auto inStride = [&](std::size_t i) {
            return int(strip.planes[i].stride);
        };
        const auto outStride = [&](std::size_t i) {
            return int(small.planes[i].stride);
        };
        const int groups = cropHeight / kRows;
        for (int group = 0; group < groups; ++group) {
            libyuv::ARGBToI420(cropped + std::size_t(group * kRows) * source.bytesPerRow(),
                               sourceStride, in[0], inStride(0), in[1], inStride(1), in[2],
                               inStride(2), cropWidth, kRows);
            // Output rows of this group: four luma, two chroma.
            const auto lumaRow = std::size_t(group) * 4;
            const auto chromaRow = std::size_t(group) * 2;
            std::uint8_t* target[3] = {out[0], out[1], out[2]};
            std::size_t targetStride[3] = {small.planes[0].stride, small.planes[1].stride,
                                           small.planes[2].stride};
            if (format.pixelFormat == NodePixelFormat::I420) {
                for (std::size_t i = 0; i < 3; ++i) {
                    target[i] = plane(i) + (i == 0 ? lumaRow : chromaRow) * layout.planes[i].stride;
                    targetStride[i] = layout.planes[i].stride;
                }
            }
            for (std::size_t i = 0; i < 3; ++i) {
                scaleTwoThirds(kPlaneStep, in[i], strip.planes[i].stride, strip.planes[i].stride,
                               strip.planes[i].rows, target[i], targetStride[i], rowScaled_);
            }
            std::uint8_t* destinationRow = plane(0) + lumaRow * layout.planes[0].stride;
            if (format.pixelFormat == NodePixelFormat::Nv12) {
                libyuv::I420ToNV12(out[0], outStride(0), out[1], outStride(1), out[2], outStride(2),
                                   destinationRow, stride(0),
                                   plane(1) + chromaRow * layout.planes[1].stride, stride(1), width,
                                   4);
            } else if (format.pixelFormat == NodePixelFormat::Yuy2) {
                libyuv::I420ToYUY2(out[0], outStride(0), out[1], outStride(1), out[2], outStride(2),
                                   destinationRow, stride(0), width, 4);
            }
        }
        return true;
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
