/*
 * Builds video samples from a pixel buffer, a format description and timing, and checks that they
 * are handed back unchanged. Creation reports a status and delivers the object through an
 * out-parameter, which stays null on failure. A sample is made only if its format description
 * agrees with the buffer in both size and pixel format.
 */
#include "media/SampleBuffer.h"

#include "media/HostClock.h"

#include <gtest/gtest.h>

namespace orvello::media {
namespace {

TEST(SampleBufferTest, KeepsBufferFormatAndTiming)
{
    const auto buffer = PixelBuffer::create(1920, 1080, kPixelFormat32BGRA);
    VideoFormatDescriptionRef format;
    ASSERT_EQ(VideoFormatDescription::create(kPixelFormat32BGRA, 1920, 1080, &format), kStatusOk);
    EXPECT_EQ(format->mediaSubType(), kPixelFormat32BGRA);
    EXPECT_EQ(format->mediaType(), kMediaTypeVideo);
    // In order: duration, presentation time and decode time, the last left invalid to show that it
    // is passed on as it is.
    const SampleTimingInfo timing{MediaTime::make(1, 30), HostClock::now(), MediaTime::invalid()};
    SampleBufferRef sample;
    ASSERT_EQ(SampleBuffer::createForImageBuffer(buffer, true, format, timing, &sample), kStatusOk);
    ASSERT_TRUE(sample);
    // The references themselves are compared: the sample shares the buffer and does not copy its
    // pixels.
    EXPECT_EQ(sample->imageBuffer(), buffer);
    EXPECT_EQ(sample->formatDescription(), format);
    EXPECT_EQ(sample->duration(), MediaTime::make(1, 30));
    EXPECT_EQ(sample->presentationTimeStamp(), timing.presentationTimeStamp);
    EXPECT_FALSE(sample->decodeTimeStamp().isValid());
    EXPECT_TRUE(sample->isDataReady());
}

TEST(SampleBufferTest, RefusesAFormatThatDoesNotDescribeTheBuffer)
{
    const auto buffer = PixelBuffer::create(1280, 720, kPixelFormat32BGRA);
    // Each description is valid in itself and differs from the buffer in one respect only, here
    // the size and below the pixel format.
    const auto wrongSize = VideoFormatDescription::create(kPixelFormat32BGRA, 1920, 1080);
    const auto wrongFormat = VideoFormatDescription::create(kPixelFormatOneComponent8, 1280, 720);
    SampleBufferRef sample;
    EXPECT_EQ(SampleBuffer::createForImageBuffer(buffer, true, wrongSize, {}, &sample),
              kStatusFormatMismatch);
    EXPECT_EQ(SampleBuffer::createForImageBuffer(buffer, true, wrongFormat, {}, &sample),
              kStatusFormatMismatch);
    // A missing buffer or format is reported as an invalid parameter, distinct from a mismatch
    // between two that are present.
    EXPECT_EQ(SampleBuffer::createForImageBuffer(nullptr, true, wrongSize, {}, &sample),
              kStatusInvalidParameter);
    EXPECT_EQ(SampleBuffer::createForImageBuffer(buffer, true, nullptr, {}, &sample),
              kStatusInvalidParameter);
    // One variable served all four failed calls, so none of them stored a sample.
    EXPECT_FALSE(sample);
}

TEST(SampleBufferTest, FormatDescriptionRefusesInvalidSizes)
{
    VideoFormatDescriptionRef format;
    // A zero width, an excessive height and a zero pixel format are refused in turn; only failure
    // is asserted, not which status is returned.
    EXPECT_NE(VideoFormatDescription::create(kPixelFormat32BGRA, 0, 1080, &format), kStatusOk);
    EXPECT_NE(VideoFormatDescription::create(kPixelFormat32BGRA, 1920, 100000, &format), kStatusOk);
    EXPECT_NE(VideoFormatDescription::create(0, 1920, 1080, &format), kStatusOk);
    EXPECT_FALSE(format);
}

} // namespace
} // namespace orvello::media
