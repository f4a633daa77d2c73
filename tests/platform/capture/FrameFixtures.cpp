/*
 * Builds the expected pictures for the capture tests and measures how far a captured frame is from
 * them. A reference comes from the PPM fixture or from raw YUYV or NV12 bytes, which go through
 * one shared colour formula; the comparison then reports the error of a BGRA buffer against it.
 * Separately, a JPEG can be rewritten without its Huffman table segments. The functions keep no
 * state between calls, and the converters take width, height and stride as given, so these must
 * match the bytes passed in.
 */
#include "FrameFixtures.h"

#include "FakeV4L2Device.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvello::capture::testing {

RgbImage readReferenceImage()
{
    const auto bytes = readFixture("astronaut-160x120.ppm");
    const std::string header(bytes.begin(),
                             bytes.begin() + std::min<std::size_t>(bytes.size(), 32));
    std::istringstream stream(header);
    std::string magic;
    int maxValue = 0;
    RgbImage image;
    stream >> magic >> image.width >> image.height >> maxValue;
    // Exactly one whitespace byte separates the maximum value from the pixels, and it must be
    // counted rather than skipped as text, because pixel bytes can look like whitespace too. With
    // P6, 160 120 and 255 on three lines, reading stops at byte 14 and the pixels start at 15.
    const auto offset = std::size_t(stream.tellg()) + 1;
    const std::size_t size = std::size_t(image.width) * std::size_t(image.height) * 3;
    // A file of another kind, another depth or with too few pixel bytes gives an empty 0x0 picture
    // instead of an error.
    if (magic != "P6" || maxValue != 255 || bytes.size() < offset + size) {
        return {};
    }
    image.rgb.assign(bytes.begin() + long(offset), bytes.begin() + long(offset + size));
    return image;
}

void yuvToRgb(int y, int u, int v, std::uint8_t* rgb)
{
    const double luma = 1.164 * (y - 16);
    const double r = luma + 1.596 * (v - 128);
    const double g = luma - 0.392 * (u - 128) - 0.813 * (v - 128);
    const double b = luma + 2.017 * (u - 128);
    // Rounds and clamps before narrowing to a byte. Full white at y = 255 with neutral chroma
    // gives 1.164 * 239 = 278, which would otherwise wrap round to 22.
    const auto clampByte = [](double value) {
        return std::uint8_t(std::clamp(std::lround(value), 0L, 255L));
    };
    rgb[0] = clampByte(r);
    rgb[1] = clampByte(g);
    rgb[2] = clampByte(b);
}

RgbImage referenceFromYuyv(const std::vector<std::uint8_t>& yuyv, int width, int height,
                           int bytesPerLine)
{
    RgbImage image{width, height,
                   std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3)};
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* line = yuyv.data() + std::size_t(row) * std::size_t(bytesPerLine);
        // Four bytes Y0 U Y1 V describe two neighbouring pixels with one chroma pair, so the loop
        // writes two pixels per step and needs an even width. Rows start at multiples of
        // bytesPerLine, which may exceed width * 2.
        for (int x = 0; x < width; x += 2) {
            const std::uint8_t* pair = line + x * 2;
            std::uint8_t* out =
                image.rgb.data() + (std::size_t(row) * std::size_t(width) + std::size_t(x)) * 3;
            yuvToRgb(pair[0], pair[1], pair[3], out);
            yuvToRgb(pair[2], pair[1], pair[3], out + 3);
        }
    }
    return image;
}

RgbImage referenceFromNv12(const std::vector<std::uint8_t>& nv12, int width, int height)
{
    RgbImage image{width, height,
                   std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3)};
    const std::uint8_t* chroma = nv12.data() + std::size_t(width) * std::size_t(height);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            // One U V pair covers a 2x2 block, hence the halved row and column. At width 160, the
            // pixel in row 3, column 5 reads its chroma at 1 * 160 + 2 * 2 = 164 bytes into the
            // chroma plane.
            const std::uint8_t* uv =
                chroma + std::size_t(row / 2) * std::size_t(width) + std::size_t(x / 2) * 2;
            yuvToRgb(nv12[std::size_t(row) * std::size_t(width) + std::size_t(x)], uv[0], uv[1],
                     image.rgb.data() +
                         (std::size_t(row) * std::size_t(width) + std::size_t(x)) * 3);
        }
    }
    return image;
}

Difference compare(const media::PixelBuffer& bgra, const RgbImage& expected)
{
    Difference difference;
    double squared = 0;
    double total = 0;
    const std::size_t samples = std::size_t(expected.width) * std::size_t(expected.height) * 3;
    for (int row = 0; row < expected.height; ++row) {
        const std::uint8_t* line = bgra.baseAddress() + std::size_t(row) * bgra.bytesPerRow();
        for (int x = 0; x < expected.width; ++x) {
            const std::uint8_t* pixel = line + x * 4;
            const std::uint8_t* want =
                expected.rgb.data() +
                (std::size_t(row) * std::size_t(expected.width) + std::size_t(x)) * 3;
            // Red and blue swap places here: the buffer stores B, G, R, A while the reference
            // stores R, G, B.
            const int deltas[3] = {pixel[2] - want[0], pixel[1] - want[1], pixel[0] - want[2]};
            for (const int delta : deltas) {
                difference.maximum = std::max(difference.maximum, std::abs(delta));
                total += std::abs(delta);
                squared += double(delta) * delta;
            }
            difference.isOpaque = difference.isOpaque && pixel[3] == 255;
        }
    }
    difference.mean = total / double(samples);
    const double mse = squared / double(samples);
    // Identical pictures would divide by zero, so they get a fixed 99 dB. A mean squared error of
    // 65.025 gives exactly 30 dB, about 8 levels off per sample.
    difference.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    return difference;
}

std::vector<std::uint8_t> stripHuffmanTables(const std::vector<std::uint8_t>& jpeg)
{
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2); // SOI
    std::size_t position = 2;
    while (position + 4 <= jpeg.size()) {
        if (jpeg[position] != 0xFF) {
            throw std::runtime_error("not a marker");
        }
        const std::uint8_t marker = jpeg[position + 1];
        // The big-endian length counts its own two bytes but not the two marker bytes, so a
        // segment takes 2 + length bytes. Length bytes 0x01 0xA2 mean 418, and the next marker is
        // 420 bytes on.
        const std::size_t length = (std::size_t(jpeg[position + 2]) << 8) | jpeg[position + 3];
        // The scan data has no length to step over, so the walk must end here and copy the
        // remainder unchanged, end marker included.
        if (marker == 0xDA) { // start of scan: the rest is entropy-coded data
            out.insert(out.end(), jpeg.begin() + long(position), jpeg.end());
            return out;
        }
        if (marker != 0xC4) {
            out.insert(out.end(), jpeg.begin() + long(position),
                       jpeg.begin() + long(position + 2 + length));
        }
        position += 2 + length;
    }
    throw std::runtime_error("no scan");
}

} // namespace orvello::capture::testing
