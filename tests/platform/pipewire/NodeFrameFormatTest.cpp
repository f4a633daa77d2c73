#include "pipewire/NodeFrameFormat.h"

#include "media/PixelBuffer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using namespace orvello;
using namespace orvello::pipewire;

namespace {

struct Rgb {
    int r, g, b;
};

// The reference frame: eight vertical bars of 240 columns on a 1920 x 1080
// frame. The outer two are what a 4:3 picture crops away.
constexpr std::array<Rgb, 8> kBars{{
    {230, 20, 20},   // red: cropped in 4:3
    {235, 235, 235}, // near white
    {12, 12, 12},    // near black
    {30, 200, 40},   // green
    {40, 50, 220},   // blue
    {240, 210, 30},  // yellow
    {128, 128, 128}, // grey
    {200, 30, 200},  // magenta: cropped in 4:3
}};

media::PixelBufferRef referenceFrame()
{
    auto frame = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    for (int y = 0; y < frame->height(); ++y) {
        std::uint8_t* row = frame->baseAddress() + std::size_t(y) * frame->bytesPerRow();
        for (int x = 0; x < frame->width(); ++x) {
            const Rgb& c = kBars[std::size_t(x / 240)];
            row[x * 4 + 0] = std::uint8_t(c.b);
            row[x * 4 + 1] = std::uint8_t(c.g);
            row[x * 4 + 2] = std::uint8_t(c.r);
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

// BT.601, limited range, as a consumer decodes camera YUV.
std::array<double, 3> bt601Limited(const Rgb& c)
{
    const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return {16 + 219 * y / 255, 128 + 224 * (c.b - y) / (1.772 * 255),
            128 + 224 * (c.r - y) / (1.402 * 255)};
}

// The pixel's components as stored: B, G, R for BGRA; Y, Cb, Cr otherwise.
std::array<int, 3> sample(const std::vector<std::uint8_t>& frame, const NodeFrameFormat& format,
                          int x, int y)
{
    const NodeFrameLayout layout = layoutOf(format);
    const auto at = [&](std::size_t plane, std::size_t column, std::size_t row) {
        return int(frame[layout.planes[plane].offset + row * layout.planes[plane].stride + column]);
    };
    const auto ux = std::size_t(x);
    const auto uy = std::size_t(y);
    switch (format.pixelFormat) {
    case NodePixelFormat::Bgra:
        return {at(0, ux * 4, uy), at(0, ux * 4 + 1, uy), at(0, ux * 4 + 2, uy)};
    case NodePixelFormat::I420:
        return {at(0, ux, uy), at(1, ux / 2, uy / 2), at(2, ux / 2, uy / 2)};
    case NodePixelFormat::Nv12:
        return {at(0, ux, uy), at(1, ux / 2 * 2, uy / 2), at(1, ux / 2 * 2 + 1, uy / 2)};
    case NodePixelFormat::Yuy2:
        return {at(0, ux * 2, uy), at(0, ux / 2 * 4 + 1, uy), at(0, ux / 2 * 4 + 3, uy)};
    }
    return {};
}

} // namespace

TEST(NodeFrameFormatTest, LayoutsArePackedPlanesInOneBlock)
{
    struct Case {
        NodeFrameFormat format;
        std::size_t size;
        std::size_t strides[3];
        std::size_t offsets[3];
    };
    const Case cases[] = {
        {{NodePixelFormat::Bgra, 1920, 1080}, 1920 * 1080 * 4, {1920 * 4}, {0}},
        {{NodePixelFormat::I420, 1280, 720},
         1280 * 720 * 3 / 2,
         {1280, 640, 640},
         {0, 1280 * 720, 1280 * 720 + 640 * 360}},
        {{NodePixelFormat::Nv12, 640, 480}, 640 * 480 * 3 / 2, {640, 640}, {0, 640 * 480}},
        {{NodePixelFormat::Yuy2, 640, 360}, 640 * 360 * 2, {640 * 2}, {0}},
        // Odd sizes round the chroma up.
        {{NodePixelFormat::I420, 5, 3}, 15 + 2 * 3 * 2, {5, 3, 3}, {0, 15, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.format));
        const NodeFrameLayout layout = layoutOf(c.format);
        EXPECT_EQ(layout.size, c.size);
        for (std::size_t i = 0; i < layout.planeCount; ++i) {
            EXPECT_EQ(layout.planes[i].stride, c.strides[i]) << "plane " << i;
            EXPECT_EQ(layout.planes[i].offset, c.offsets[i]) << "plane " << i;
        }
    }
    EXPECT_TRUE(isOffered({NodePixelFormat::Nv12, 640, 360}));
    EXPECT_FALSE(isOffered({NodePixelFormat::I420, 800, 600}));
}

// Every offered format and size: the bars' colours arrive within a few
// levels (BT.601 limited range for YUV), 4:3 crops the sides, and nothing
// is written beyond the frame.
TEST(NodeFrameFormatTest, EveryOfferedFormatCarriesTheReferenceColours)
{
    const auto source = referenceFrame();
    NodeFrameConverter converter;
    for (const NodePixelFormat pixelFormat : kNodePixelFormats) {
        for (const auto& [width, height] : kNodeFrameSizes) {
            const NodeFrameFormat format{pixelFormat, width, height};
            SCOPED_TRACE(describe(format));
            const std::size_t size = layoutOf(format).size;
            constexpr std::uint8_t kGuard = 0xA5;
            std::vector<std::uint8_t> frame(size + 64, kGuard);
            ASSERT_TRUE(converter.convert(*source, format, {frame.data(), size}));
            for (std::size_t i = size; i < frame.size(); ++i) {
                ASSERT_EQ(frame[i], kGuard) << "written past the frame at " << i;
            }

            const bool isFourByThree = width * 9 != height * 16;
            // The visible bars and where each one's middle lands.
            const std::size_t firstBar = isFourByThree ? 1 : 0;
            const std::size_t barCount = isFourByThree ? 6 : 8;
            for (std::size_t bar = 0; bar < barCount; ++bar) {
                const int x = int((double(bar) + 0.5) * width / double(barCount));
                for (const int y : {2, height / 2, height - 3}) {
                    const Rgb& colour = kBars[firstBar + bar];
                    const auto got = sample(frame, format, x, y);
                    std::array<double, 3> want{};
                    if (pixelFormat == NodePixelFormat::Bgra) {
                        want = {double(colour.b), double(colour.g), double(colour.r)};
                    } else {
                        want = bt601Limited(colour);
                    }
                    for (std::size_t i = 0; i < 3; ++i) {
                        EXPECT_LE(std::abs(got[i] - want[i]), 2.5)
                            << "bar " << firstBar + bar << " at " << x << "," << y << " component "
                            << i << ": " << got[i] << " vs " << want[i];
                    }
                }
            }
        }
    }
}

TEST(NodeFrameFormatTest, RefusesWhatItCannotConvert)
{
    NodeFrameConverter converter;
    const NodeFrameFormat format{NodePixelFormat::I420, 1280, 720};
    std::vector<std::uint8_t> frame(layoutOf(format).size);
    const auto source = referenceFrame();
    // A destination one byte short.
    EXPECT_FALSE(converter.convert(*source, format, {frame.data(), frame.size() - 1}));
    // A source that is not BGRA (a one-component mask).
    const auto mask = media::PixelBuffer::create(640, 480, media::kPixelFormatOneComponent8);
    ASSERT_TRUE(mask);
    EXPECT_FALSE(converter.convert(*mask, format, frame));
    // A size of nothing.
    EXPECT_FALSE(converter.convert(*source, {NodePixelFormat::I420, 0, 720}, frame));
}

// A smaller output-stream frame is scaled up into the offered size.
TEST(NodeFrameFormatTest, AnyBgraSourceSizeIsScaledToTheNegotiatedOne)
{
    auto source = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
    for (int y = 0; y < source->height(); ++y) {
        std::uint8_t* row = source->baseAddress() + std::size_t(y) * source->bytesPerRow();
        for (int x = 0; x < source->width(); ++x) {
            const bool isLeft = x < source->width() / 2;
            row[x * 4 + 0] = isLeft ? 200 : 10;
            row[x * 4 + 1] = 60;
            row[x * 4 + 2] = isLeft ? 10 : 200;
            row[x * 4 + 3] = 255;
        }
    }
    NodeFrameConverter converter;
    const NodeFrameFormat format{NodePixelFormat::Bgra, 1920, 1080};
    std::vector<std::uint8_t> frame(layoutOf(format).size);
    ASSERT_TRUE(converter.convert(*source, format, frame));
    // libyuv's bilinear filter rounds down by a level or two.
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(got[i] - want[i]) > 3) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(near(sample(frame, format, 100, 540), {200, 60, 10}));
    EXPECT_TRUE(near(sample(frame, format, 1800, 540), {10, 60, 200}));
}

// 1080p to 720p is an area filter: each output sample the weighted mean of
// the 1.5 x 1.5 source samples under it (weights 4, 2, 2, 1 of 9), on every
// pixel, edges included, in BGRA and in the Y plane of I420.
TEST(NodeFrameFormatTest, TwoThirdsIsTheAreaAverageOfEveryPixel)
{
    auto source = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    std::uint32_t seed = 12345;
    for (int y = 0; y < source->height(); ++y) {
        std::uint8_t* row = source->baseAddress() + std::size_t(y) * source->bytesPerRow();
        for (int x = 0; x < source->width() * 4; ++x) {
            seed = seed * 1664525 + 1013904223;
            row[x] = std::uint8_t(seed >> 24);
        }
    }
    // The exact area mean of one component at output (x, y).
    const auto areaMean = [](const auto& at, int x, int y) {
        const int sx = x / 2 * 3 + (x % 2 == 0 ? 0 : 1);
        const int sy = y / 2 * 3 + (y % 2 == 0 ? 0 : 1);
        // Even outputs weigh their first source sample twice, odd ones their second.
        const int wx0 = x % 2 == 0 ? 2 : 1;
        const int wy0 = y % 2 == 0 ? 2 : 1;
        const double sum = wx0 * wy0 * at(sx, sy) + (3 - wx0) * wy0 * at(sx + 1, sy) +
                           wx0 * (3 - wy0) * at(sx, sy + 1) +
                           (3 - wx0) * (3 - wy0) * at(sx + 1, sy + 1);
        return sum / 9;
    };
    NodeFrameConverter converter;

    const NodeFrameFormat bgra{NodePixelFormat::Bgra, 1280, 720};
    std::vector<std::uint8_t> frame(layoutOf(bgra).size);
    ASSERT_TRUE(converter.convert(*source, bgra, frame));
    int worst = 0;
    for (int c = 0; c < 4; ++c) {
        const auto at = [&](int x, int y) {
            return int(source->baseAddress()[std::size_t(y) * source->bytesPerRow() +
                                             std::size_t(x) * 4 + std::size_t(c)]);
        };
        for (int y = 0; y < 720; ++y) {
            for (int x = 0; x < 1280; ++x) {
                const int got =
                    frame[std::size_t(y) * 1280 * 4 + std::size_t(x) * 4 + std::size_t(c)];
                worst = std::max(worst, int(std::lround(std::abs(got - areaMean(at, x, y)))));
            }
        }
    }
    EXPECT_LE(worst, 2) << "BGRA";

    // The Y plane: the same mean of the 1080p luma.
    const NodeFrameFormat i420{NodePixelFormat::I420, 1280, 720};
    const NodeFrameFormat fullI420{NodePixelFormat::I420, 1920, 1080};
    std::vector<std::uint8_t> full(layoutOf(fullI420).size);
    ASSERT_TRUE(converter.convert(*source, fullI420, full));
    std::vector<std::uint8_t> small(layoutOf(i420).size);
    ASSERT_TRUE(converter.convert(*source, i420, small));
    const auto luma = [&](int x, int y) {
        return int(full[std::size_t(y) * 1920 + std::size_t(x)]);
    };
    worst = 0;
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
            const int got = small[std::size_t(y) * 1280 + std::size_t(x)];
            worst = std::max(worst, int(std::lround(std::abs(got - areaMean(luma, x, y)))));
        }
    }
    EXPECT_LE(worst, 2) << "Y";
}
