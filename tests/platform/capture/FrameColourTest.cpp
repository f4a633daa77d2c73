// Every pixel format the backend reads, through the fake driver and the
// real connection, with the colour description the driver reports: 75 %
// colour bars encoded with the BT.601 / BT.709 / BT.2020 formulas at limited
// or full range must come out as the bars' R'G'B' within a few levels.

#include "CaseName.h"
#include "FakeV4L2Device.h"
#include "capture/FrameConverter.h"
#include "capture/V4L2Camera.h"
#include "capture/V4L2DeviceConnection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>

namespace orvello::capture {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kNode = "/dev/video0";
constexpr std::uint32_t kWidth = 160; // eight bars of 20 pixels
constexpr std::uint32_t kHeight = 16;
constexpr int kBars = 8;
// 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr double kLevel = 0.75;
constexpr int kBarRgb[kBars][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                   {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
// What libyuv's fixed-point arithmetic and 8-bit rounding may cost (2 levels
// here); a wrong matrix costs 14 levels and more, a wrong range 10 and
// more, and libyuv's own BT.709 limited-range path 9 on blue.
constexpr int kTolerance = 3;

struct Encoding {
    double kr = 0.299;
    double kb = 0.114;
    bool isFullRange = false;
};
constexpr Encoding kBt601{0.299, 0.114, false};
constexpr Encoding kBt601Full{0.299, 0.114, true};
constexpr Encoding kBt709{0.2126, 0.0722, false};
constexpr Encoding kBt709Full{0.2126, 0.0722, true};
constexpr Encoding kBt2020{0.2627, 0.0593, false};

std::uint8_t toByte(double value)
{
    return std::uint8_t(std::clamp(std::lround(value), 0L, 255L));
}

struct Ycc {
    std::uint8_t y, cb, cr;
};

// R'G'B' in 0..1 to Y'CbCr bytes, straight from the formula.
Ycc encode(const int* rgb, const Encoding& encoding)
{
    const double r = rgb[0] * kLevel;
    const double g = rgb[1] * kLevel;
    const double b = rgb[2] * kLevel;
    const double y = encoding.kr * r + (1 - encoding.kr - encoding.kb) * g + encoding.kb * b;
    const double cb = (b - y) / (2 * (1 - encoding.kb));
    const double cr = (r - y) / (2 * (1 - encoding.kr));
    if (encoding.isFullRange) {
        return {toByte(255 * y), toByte(128 + 255 * cb), toByte(128 + 255 * cr)};
    }
    return {toByte(16 + 219 * y), toByte(128 + 224 * cb), toByte(128 + 224 * cr)};
}

int barAt(std::uint32_t x)
{
    return int(x / (kWidth / kBars));
}

// One frame of bars in the format, rows bytesPerLine apart (the chroma
// planes of planar formats at half of it), as a V4L2 driver lays it out.
std::vector<std::uint8_t> barsFrame(std::uint32_t pixelFormat, std::uint32_t bytesPerLine,
                                    const Encoding& encoding)
{
    const std::size_t line = bytesPerLine;
    const std::size_t chromaLine = line / 2;
    std::vector<std::uint8_t> frame(line * kHeight * 3, 0x00);
    std::uint8_t* const luma = frame.data();
    const auto ycc = [&](std::uint32_t x) {
        return encode(kBarRgb[barAt(x)], encoding);
    };
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        std::uint8_t* out = frame.data() + row * line;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const Ycc c = ycc(x);
            const int* rgb = kBarRgb[barAt(x)];
            const std::uint8_t r = toByte(255 * kLevel * rgb[0]);
            const std::uint8_t g = toByte(255 * kLevel * rgb[1]);
            const std::uint8_t b = toByte(255 * kLevel * rgb[2]);
            const bool isEven = x % 2 == 0;
            switch (pixelFormat) {
            case V4L2_PIX_FMT_YUYV:
                out[x * 2] = c.y;
                out[x * 2 + 1] = isEven ? c.cb : c.cr;
                break;
            case V4L2_PIX_FMT_YVYU:
                out[x * 2] = c.y;
                out[x * 2 + 1] = isEven ? c.cr : c.cb;
                break;
            case V4L2_PIX_FMT_UYVY:
                out[x * 2] = isEven ? c.cb : c.cr;
                out[x * 2 + 1] = c.y;
                break;
            case V4L2_PIX_FMT_VYUY:
                out[x * 2] = isEven ? c.cr : c.cb;
                out[x * 2 + 1] = c.y;
                break;
            case V4L2_PIX_FMT_NV12:
            case V4L2_PIX_FMT_NV21: {
                luma[row * line + x] = c.y;
                std::uint8_t* uv = frame.data() + line * kHeight + (row / 2) * line;
                const bool isUFirst = pixelFormat == V4L2_PIX_FMT_NV12;
                uv[x] = (isEven == isUFirst) ? c.cb : c.cr;
                break;
            }
            case V4L2_PIX_FMT_YUV420:
            case V4L2_PIX_FMT_YVU420: {
                luma[row * line + x] = c.y;
                std::uint8_t* first = frame.data() + line * kHeight;
                std::uint8_t* second = first + chromaLine * (kHeight / 2);
                std::uint8_t* u = pixelFormat == V4L2_PIX_FMT_YUV420 ? first : second;
                std::uint8_t* v = pixelFormat == V4L2_PIX_FMT_YUV420 ? second : first;
                u[(row / 2) * chromaLine + x / 2] = c.cb;
                v[(row / 2) * chromaLine + x / 2] = c.cr;
                break;
            }
            case V4L2_PIX_FMT_YUV422P: {
                luma[row * line + x] = c.y;
                std::uint8_t* u = frame.data() + line * kHeight;
                std::uint8_t* v = u + chromaLine * kHeight;
                u[row * chromaLine + x / 2] = c.cb;
                v[row * chromaLine + x / 2] = c.cr;
                break;
            }
            case V4L2_PIX_FMT_GREY:
                out[x] = c.y;
                break;
            case V4L2_PIX_FMT_RGB24:
                out[x * 3] = r;
                out[x * 3 + 1] = g;
                out[x * 3 + 2] = b;
                break;
            case V4L2_PIX_FMT_BGR24:
                out[x * 3] = b;
                out[x * 3 + 1] = g;
                out[x * 3 + 2] = r;
                break;
            case V4L2_PIX_FMT_RGB565: {
                const unsigned word = unsigned(r >> 3) << 11 | unsigned(g >> 2) << 5 | (b >> 3);
                out[x * 2] = std::uint8_t(word & 0xFF);
                out[x * 2 + 1] = std::uint8_t(word >> 8);
                break;
            }
            case V4L2_PIX_FMT_XBGR32: // B, G, R, X; the X byte is junk
            case V4L2_PIX_FMT_ABGR32:
                out[x * 4] = b;
                out[x * 4 + 1] = g;
                out[x * 4 + 2] = r;
                out[x * 4 + 3] = 0x17;
                break;
            case V4L2_PIX_FMT_XRGB32: // X, R, G, B
            case V4L2_PIX_FMT_ARGB32:
                out[x * 4] = 0x17;
                out[x * 4 + 1] = r;
                out[x * 4 + 2] = g;
                out[x * 4 + 3] = b;
                break;
            default:
                ADD_FAILURE() << "no bars for " << v4l2PixelFormatName(pixelFormat);
                return {};
            }
        }
    }
    CameraFrameLayout layout;
    layout.pixelFormat = pixelFormat;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.bytesPerLine = bytesPerLine;
    frame.resize(minimumFrameBytes(layout));
    return frame;
}

std::uint32_t bytesPerLine(std::uint32_t pixelFormat, std::uint32_t padding)
{
    return minimumBytesPerLine(pixelFormat, kWidth) + padding;
}

struct ColourCase {
    const char* name;
    std::uint32_t pixelFormat;
    // What the driver reports.
    std::uint32_t colorspace;
    std::uint32_t ycbcrEncoding;
    std::uint32_t quantization;
    // How the bars were made (what the description means).
    Encoding encoding;
    std::uint32_t rowPadding = 0;
};

class FrameColours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(FrameColours, BarsComeOutAsTheirRgb)
{
    const ColourCase& param = GetParam();
    const auto v4l2 = std::make_shared<FakeV4L2Device>();
    FakeCameraSpec spec;
    spec.formats = {{param.pixelFormat, {{kWidth, kHeight, {{1, 30}}}}}};
    spec.colorspace = param.colorspace;
    spec.ycbcrEncoding = param.ycbcrEncoding;
    spec.quantization = param.quantization;
    spec.rowPadding = param.rowPadding;
    spec.frames = {barsFrame(param.pixelFormat, bytesPerLine(param.pixelFormat, param.rowPadding),
                             param.encoding)};
    v4l2->addCamera(kNode, spec);

    auto opened = V4L2DeviceBackend(v4l2, kNode, "Bars").open();
    ASSERT_TRUE(opened) << opened.error().message;
    std::mutex lock;
    std::condition_variable changed;
    media::SampleBufferRef frame;
    const auto started = (*opened)->start({[&](const media::SampleBufferRef& sample) {
                                               std::lock_guard guard(lock);
                                               frame = sample;
                                               changed.notify_all();
                                           },
                                           {}});
    ASSERT_TRUE(started) << started.error().message;
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return frame != nullptr; }));
    }
    (*opened)->stop();
    EXPECT_EQ(v4l2->stats(kNode).setPixelFormat, param.pixelFormat);

    const media::PixelBuffer& image = *frame->imageBuffer();
    ASSERT_EQ(image.width(), int(kWidth));
    const bool isGrey = param.pixelFormat == V4L2_PIX_FMT_GREY;
    for (int bar = 0; bar < kBars; ++bar) {
        const std::uint32_t x = std::uint32_t(bar) * (kWidth / kBars) + kWidth / kBars / 2;
        const std::uint8_t* bgra =
            image.baseAddress() + image.bytesPerRow() * (kHeight / 2) + x * 4;
        int expected[3];
        for (int channel = 0; channel < 3; ++channel) {
            expected[channel] = int(std::lround(255 * kLevel * kBarRgb[bar][channel]));
        }
        if (isGrey) {
            // Luma only: each bar is the grey of its Y'.
            const Encoding& e = param.encoding;
            const double y =
                e.kr * expected[0] + (1 - e.kr - e.kb) * expected[1] + e.kb * expected[2];
            expected[0] = expected[1] = expected[2] = int(std::lround(y));
        }
        EXPECT_NEAR(bgra[2], expected[0], kTolerance) << "red of bar " << bar;
        EXPECT_NEAR(bgra[1], expected[1], kTolerance) << "green of bar " << bar;
        EXPECT_NEAR(bgra[0], expected[2], kTolerance) << "blue of bar " << bar;
        EXPECT_EQ(bgra[3], 255) << "alpha of bar " << bar;
    }
}

constexpr std::uint32_t kDefault = 0;

INSTANTIATE_TEST_SUITE_P(
    Formats, FrameColours,
    ::testing::Values(
        // A UVC webcam: sRGB, everything else left to the defaults.
        ColourCase{"YUYV sRGB default is BT601 limited", V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_SRGB,
                   kDefault, kDefault, kBt601},
        // vivid's 1080p bars and HD capture cards.
        ColourCase{"YUYV Rec709 is BT709 limited", V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_REC709,
                   kDefault, kDefault, kBt709},
        ColourCase{"YUYV SMPTE170M is BT601 limited", V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_SMPTE170M,
                   kDefault, kDefault, kBt601},
        ColourCase{"YUYV xvYCC709 reads as BT709", V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_REC709,
                   V4L2_YCBCR_ENC_XV709, V4L2_QUANTIZATION_LIM_RANGE, kBt709},
        ColourCase{"YUYV no colourspace is BT601 limited", V4L2_PIX_FMT_YUYV, kDefault, kDefault,
                   kDefault, kBt601},
        ColourCase{"UYVY Rec709", V4L2_PIX_FMT_UYVY, V4L2_COLORSPACE_REC709, kDefault, kDefault,
                   kBt709},
        ColourCase{"UYVY sRGB", V4L2_PIX_FMT_UYVY, V4L2_COLORSPACE_SRGB, kDefault, kDefault, kBt601,
                   8},
        ColourCase{"YVYU BT601 full range", V4L2_PIX_FMT_YVYU, V4L2_COLORSPACE_SRGB,
                   V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_FULL_RANGE, kBt601Full},
        ColourCase{"VYUY BT2020", V4L2_PIX_FMT_VYUY, V4L2_COLORSPACE_BT2020, kDefault, kDefault,
                   kBt2020},
        ColourCase{"NV12 sRGB", V4L2_PIX_FMT_NV12, V4L2_COLORSPACE_SRGB, kDefault, kDefault,
                   kBt601},
        // The full-range source that came out at 201 for 191.
        ColourCase{"NV12 Rec709 full range", V4L2_PIX_FMT_NV12, V4L2_COLORSPACE_REC709, kDefault,
                   V4L2_QUANTIZATION_FULL_RANGE, kBt709Full, 16},
        // The JPEG colourspace means full range by default.
        ColourCase{"NV21 JPEG colourspace is BT601 full", V4L2_PIX_FMT_NV21, V4L2_COLORSPACE_JPEG,
                   kDefault, kDefault, kBt601Full},
        ColourCase{"YU12 Rec709 limited", V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_REC709, kDefault,
                   V4L2_QUANTIZATION_LIM_RANGE, kBt709},
        ColourCase{"YU12 sRGB with padded rows", V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_SRGB,
                   kDefault, kDefault, kBt601, 16},
        ColourCase{"YV12 sRGB", V4L2_PIX_FMT_YVU420, V4L2_COLORSPACE_SRGB, kDefault, kDefault,
                   kBt601},
        ColourCase{"YV12 Rec709 full range", V4L2_PIX_FMT_YVU420, V4L2_COLORSPACE_REC709,
                   V4L2_YCBCR_ENC_709, V4L2_QUANTIZATION_FULL_RANGE, kBt709Full},
        ColourCase{"422P Rec709", V4L2_PIX_FMT_YUV422P, V4L2_COLORSPACE_REC709, kDefault, kDefault,
                   kBt709},
        ColourCase{"GREY sRGB is limited", V4L2_PIX_FMT_GREY, V4L2_COLORSPACE_SRGB, kDefault,
                   kDefault, kBt601},
        ColourCase{"GREY full range", V4L2_PIX_FMT_GREY, V4L2_COLORSPACE_SRGB, kDefault,
                   V4L2_QUANTIZATION_FULL_RANGE, kBt601Full},
        // RGB formats carry R'G'B' itself; the description changes nothing.
        ColourCase{"RGB24", V4L2_PIX_FMT_RGB24, V4L2_COLORSPACE_SRGB, kDefault, kDefault, kBt601},
        ColourCase{"BGR24 with padded rows", V4L2_PIX_FMT_BGR24, V4L2_COLORSPACE_SRGB, kDefault,
                   kDefault, kBt601, 4},
        ColourCase{"RGB565", V4L2_PIX_FMT_RGB565, V4L2_COLORSPACE_SRGB, kDefault, kDefault, kBt601},
        ColourCase{"XBGR32", V4L2_PIX_FMT_XBGR32, V4L2_COLORSPACE_SRGB, kDefault, kDefault, kBt601},
        ColourCase{"ABGR32", V4L2_PIX_FMT_ABGR32, V4L2_COLORSPACE_SRGB, kDefault, kDefault, kBt601},
        ColourCase{"XRGB32", V4L2_PIX_FMT_XRGB32, V4L2_COLORSPACE_REC709, kDefault, kDefault,
                   kBt709},
        ColourCase{"ARGB32", V4L2_PIX_FMT_ARGB32, V4L2_COLORSPACE_SRGB, kDefault, kDefault,
                   kBt601}),
    caseName<ColourCase>);

// The range expansion of BT.709 limited-range frames works on blocks of 16
// bytes and a tail: every width, green bar colour everywhere.
TEST(FrameColourWidths, LimitedRangeBt709ComesOutRightAtEveryWidth)
{
    const Ycc green = encode(kBarRgb[3], kBt709);
    FrameConverter converter;
    for (std::uint32_t width = 2; width <= 48; width += 2) {
        const std::uint32_t height = 4;
        for (const std::uint32_t format :
             {std::uint32_t(V4L2_PIX_FMT_YUYV), std::uint32_t(V4L2_PIX_FMT_NV12),
              std::uint32_t(V4L2_PIX_FMT_YUV420)}) {
            std::vector<std::uint8_t> frame;
            if (format == V4L2_PIX_FMT_YUYV) {
                for (std::uint32_t i = 0; i < width * height / 2; ++i) {
                    frame.insert(frame.end(), {green.y, green.cb, green.y, green.cr});
                }
            } else {
                frame.assign(std::size_t(width) * height, green.y);
                for (std::uint32_t i = 0; i < width * height / 4; ++i) {
                    if (format == V4L2_PIX_FMT_NV12) {
                        frame.insert(frame.end(), {green.cb, green.cr});
                    } else {
                        frame.insert(frame.begin() + long(width * height + i), green.cb);
                        frame.push_back(green.cr);
                    }
                }
            }
            const auto destination =
                media::PixelBuffer::create(int(width), int(height), media::kPixelFormat32BGRA);
            ASSERT_TRUE(destination);
            CameraFrameLayout layout;
            layout.pixelFormat = format;
            layout.width = width;
            layout.height = height;
            layout.bytesPerLine = minimumBytesPerLine(format, width);
            layout.matrix = YuvMatrix::Bt709;
            ASSERT_TRUE(converter.convert(layout, frame.data(), frame.size(), *destination))
                << v4l2PixelFormatName(format) << " " << width;
            for (std::uint32_t row = 0; row < height; ++row) {
                const std::uint8_t* line =
                    destination->baseAddress() + destination->bytesPerRow() * row;
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::uint8_t* bgra = line + x * 4;
                    ASSERT_LE(std::abs(bgra[0] - 0) + std::abs(bgra[1] - 191) +
                                  std::abs(bgra[2] - 0),
                              kTolerance)
                        << v4l2PixelFormatName(format) << " " << width << " at " << x << "," << row
                        << ": " << int(bgra[2]) << "," << int(bgra[1]) << "," << int(bgra[0]);
                }
            }
        }
    }
}

struct EncodingCase {
    const char* name;
    std::uint32_t pixelFormat;
    std::uint32_t colorspace;
    std::uint32_t ycbcrEncoding;
    std::uint32_t quantization;
    V4L2YuvEncoding expected;
};

class DriverColourDescription : public ::testing::TestWithParam<EncodingCase> {};

// The defaults as videodev2.h defines them, for the descriptions the bars
// above do not show.
TEST_P(DriverColourDescription, MeansTheMatrixAndRangeOfVideodev2)
{
    const auto& param = GetParam();
    EXPECT_EQ(v4l2YuvEncoding(param.pixelFormat, param.colorspace, param.ycbcrEncoding,
                              param.quantization),
              param.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverColourDescription,
                         ::testing::Values(EncodingCase{"DCI-P3 is BT709",
                                                        V4L2_PIX_FMT_YUYV,
                                                        V4L2_COLORSPACE_DCI_P3,
                                                        kDefault,
                                                        kDefault,
                                                        {YuvMatrix::Bt709, false}},
                                           EncodingCase{"SMPTE240M reads as BT709",
                                                        V4L2_PIX_FMT_YUYV,
                                                        V4L2_COLORSPACE_SMPTE240M,
                                                        kDefault,
                                                        kDefault,
                                                        {YuvMatrix::Bt709, false}},
                                           EncodingCase{"BT2020 full",
                                                        V4L2_PIX_FMT_NV12,
                                                        V4L2_COLORSPACE_BT2020,
                                                        kDefault,
                                                        V4L2_QUANTIZATION_FULL_RANGE,
                                                        {YuvMatrix::Bt2020, true}},
                                           EncodingCase{"encoding given beats the colourspace",
                                                        V4L2_PIX_FMT_NV12,
                                                        V4L2_COLORSPACE_REC709,
                                                        V4L2_YCBCR_ENC_601,
                                                        kDefault,
                                                        {YuvMatrix::Bt601, false}},
                                           EncodingCase{"limited given beats the JPEG colourspace",
                                                        V4L2_PIX_FMT_YUYV,
                                                        V4L2_COLORSPACE_JPEG,
                                                        kDefault,
                                                        V4L2_QUANTIZATION_LIM_RANGE,
                                                        {YuvMatrix::Bt601, false}},
                                           EncodingCase{"RGB defaults to full range",
                                                        V4L2_PIX_FMT_RGB24,
                                                        V4L2_COLORSPACE_SRGB,
                                                        kDefault,
                                                        kDefault,
                                                        {YuvMatrix::Bt601, true}}),
                         caseName<EncodingCase>);

} // namespace
} // namespace orvello::capture
