#include "capture/FrameConverter.h"

#include "FakeV4L2Device.h"
#include "FrameFixtures.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <random>
#include <turbojpeg.h>

namespace orvello::capture {
namespace {

using namespace testing;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

class FrameConverterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reference_ = readReferenceImage();
        ASSERT_EQ(reference_.width, kWidth) << "fixture missing: " << ORVELLO_CAPTURE_FIXTURES;
        destination_ = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat32BGRA);
        ASSERT_TRUE(destination_);
    }

    RgbImage reference_;
    media::PixelBufferRef destination_;
    FrameConverter converter_;
};

TEST_F(FrameConverterTest, YuyvMatchesTheFormulaAndThePicture)
{
    const auto yuyv = readFixture("astronaut-160x120.yuyv");
    ASSERT_EQ(yuyv.size(), std::size_t(kWidth * kHeight * 2));
    ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2}, yuyv.data(),
                                   yuyv.size(), *destination_));
    // The library's fixed-point arithmetic against the exact formula.
    const auto exact = compare(*destination_, referenceFromYuyv(yuyv, kWidth, kHeight, kWidth * 2));
    EXPECT_LE(exact.maximum, 4);
    EXPECT_TRUE(exact.isOpaque);
    // And against the photograph the frame was recorded from (chroma is
    // shared by pixel pairs, so edges differ a little).
    EXPECT_GT(compare(*destination_, reference_).psnr, 30.0);
}

TEST_F(FrameConverterTest, Nv12MatchesTheFormulaAndThePicture)
{
    const auto nv12 = readFixture("astronaut-160x120.nv12");
    ASSERT_EQ(nv12.size(), std::size_t(kWidth * kHeight * 3 / 2));
    ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_NV12, kWidth, kHeight, kWidth}, nv12.data(),
                                   nv12.size(), *destination_));
    EXPECT_LE(compare(*destination_, referenceFromNv12(nv12, kWidth, kHeight)).maximum, 4);
    EXPECT_GT(compare(*destination_, reference_).psnr, 28.0);
}

TEST_F(FrameConverterTest, MjpegDecodesWithAndWithoutHuffmanTables)
{
    const auto jpeg = readFixture("astronaut-160x120.mjpeg");
    ASSERT_FALSE(jpeg.empty());
    // A fresh decoder for each: tables left over from an earlier frame
    // must not be what makes a table-less frame decodable.
    for (const auto& frame : {stripHuffmanTables(jpeg), jpeg}) {
        FrameConverter converter;
        ASSERT_TRUE(converter.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, frame.data(),
                                      frame.size(), *destination_));
        const auto difference = compare(*destination_, reference_);
        EXPECT_GT(difference.psnr, 30.0);
        EXPECT_LT(difference.mean, 4.0);
        EXPECT_TRUE(difference.isOpaque);
    }
}

TEST_F(FrameConverterTest, MjpegOfEverySubsamplingCamerasSend)
{
    // The reference encoded as cameras do (4:2:2 from most UVC webcams,
    // 4:2:0 from others, 4:4:4 from capture cards, grey from monochrome
    // sensors): each decodes to the picture, chroma shared as encoded.
    std::vector<std::uint8_t> bgr(reference_.rgb.size());
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) {
        bgr[i] = reference_.rgb[i + 2];
        bgr[i + 1] = reference_.rgb[i + 1];
        bgr[i + 2] = reference_.rgb[i];
    }
    RgbImage grey = reference_;
    for (std::size_t i = 0; i + 2 < grey.rgb.size(); i += 3) {
        const auto luma = std::uint8_t(
            (299 * grey.rgb[i] + 587 * grey.rgb[i + 1] + 114 * grey.rgb[i + 2] + 500) / 1000);
        grey.rgb[i] = grey.rgb[i + 1] = grey.rgb[i + 2] = luma;
    }
    const struct {
        const char* name;
        int subsampling;
        double minimumPsnr;
    } cases[] = {
        {"4:2:2", TJSAMP_422, 30.0},
        {"4:2:0", TJSAMP_420, 28.0},
        {"4:4:4", TJSAMP_444, 32.0},
        {"grey", TJSAMP_GRAY, 32.0},
    };
    tjhandle compressor = tjInitCompress();
    ASSERT_NE(compressor, nullptr);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(compressor, bgr.data(), kWidth, kWidth * 3, kHeight, TJPF_BGR, &jpeg,
                              &size, testCase.subsampling, 92, 0),
                  0);
        const std::vector<std::uint8_t> frame(jpeg, jpeg + size);
        tjFree(jpeg);
        ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, frame.data(),
                                       frame.size(), *destination_));
        const auto difference =
            compare(*destination_, testCase.subsampling == TJSAMP_GRAY ? grey : reference_);
        EXPECT_GT(difference.psnr, testCase.minimumPsnr);
        EXPECT_TRUE(difference.isOpaque);
    }
    tjDestroy(compressor);
}

TEST_F(FrameConverterTest, YuyvRowsWithPaddingAreRead)
{
    const auto yuyv = readFixture("astronaut-160x120.yuyv");
    constexpr int kStride = kWidth * 2 + 64;
    std::vector<std::uint8_t> padded(std::size_t(kStride) * kHeight, 0xAB);
    for (int row = 0; row < kHeight; ++row) {
        std::copy_n(yuyv.begin() + row * kWidth * 2, kWidth * 2, padded.begin() + row * kStride);
    }
    ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_YUYV, kWidth, kHeight, kStride}, padded.data(),
                                   padded.size(), *destination_));
    EXPECT_LE(compare(*destination_, referenceFromYuyv(yuyv, kWidth, kHeight, kWidth * 2)).maximum,
              4);
}

TEST_F(FrameConverterTest, RefusesFramesThatDoNotFit)
{
    const auto yuyv = readFixture("astronaut-160x120.yuyv");
    const auto jpeg = readFixture("astronaut-160x120.mjpeg");
    // Too short: a truncated transfer.
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2}, yuyv.data(),
                                    yuyv.size() - 1, *destination_));
    // Rows shorter than the width.
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth}, yuyv.data(),
                                    yuyv.size(), *destination_));
    // A JPEG of another size than the stream's.
    auto larger = media::PixelBuffer::create(320, 240, media::kPixelFormat32BGRA);
    EXPECT_FALSE(
        converter_.convert({V4L2_PIX_FMT_MJPEG, 320, 240, 0}, jpeg.data(), jpeg.size(), *larger));
    // Garbage and a JPEG cut off in its header.
    std::vector<std::uint8_t> garbage(4096, 0x5A);
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, garbage.data(),
                                    garbage.size(), *destination_));
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, jpeg.data(), 100,
                                    *destination_));
    // A destination of the wrong size, and a format nobody converts.
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2}, yuyv.data(),
                                    yuyv.size(), *larger));
    EXPECT_FALSE(converter_.convert({V4L2_PIX_FMT_H264, kWidth, kHeight, 0}, jpeg.data(),
                                    jpeg.size(), *destination_));
}

TEST_F(FrameConverterTest, SurvivesATruncatedJpegBody)
{
    // A frame cut off in the middle of its scan (a USB transfer that ended
    // early) decodes with a warning or is refused; it never crashes.
    const auto jpeg = readFixture("astronaut-160x120.mjpeg");
    for (std::size_t size = jpeg.size() / 2; size < jpeg.size(); size += jpeg.size() / 8) {
        converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, jpeg.data(), size,
                           *destination_);
    }
    // The converter still works afterwards.
    EXPECT_TRUE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, jpeg.data(),
                                   jpeg.size(), *destination_));
}

TEST_F(FrameConverterTest, AFrameWithoutTablesNeverInheritsAnotherFramesTables)
{
    // A frame that brings its own (optimised) tables, then a frame without
    // tables: the second must be decoded with the standard tables, not with
    // those the first left in the decompressor.
    const auto optimised = readFixture("astronaut-160x120-optimized.mjpeg");
    const auto tableless = stripHuffmanTables(readFixture("astronaut-160x120.mjpeg"));
    ASSERT_FALSE(optimised.empty());
    ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, optimised.data(),
                                   optimised.size(), *destination_));
    EXPECT_GT(compare(*destination_, reference_).psnr, 30.0);
    ASSERT_TRUE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, tableless.data(),
                                   tableless.size(), *destination_));
    EXPECT_GT(compare(*destination_, reference_).psnr, 30.0);
}

TEST_F(FrameConverterTest, SurvivesDamagedJpegBytes)
{
    // Bytes damaged on the wire, anywhere in the frame (headers included):
    // the decoder refuses or decodes, it never reads or writes outside the
    // buffers (the sanitizer builds check that).
    const auto jpeg = stripHuffmanTables(readFixture("astronaut-160x120.mjpeg"));
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> position(0, jpeg.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        auto damaged = jpeg;
        const int damage = 1 + round % 8;
        for (int i = 0; i < damage; ++i) {
            damaged[position(random)] = std::uint8_t(byte(random));
        }
        converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, damaged.data(), damaged.size(),
                           *destination_);
    }
    EXPECT_TRUE(converter_.convert({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, jpeg.data(),
                                   jpeg.size(), *destination_));
}

} // namespace
} // namespace orvello::capture
