#include "vision/AreaReduction.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace orvello::vision {
namespace {

cv::Mat noise(cv::Size size, int seed)
{
    cv::Mat image(size, CV_8UC4);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// A picture with detail at every scale a camera frame has, but no pixel
// noise, which averaging in two steps weighs differently from one.
cv::Mat smooth(cv::Size size)
{
    cv::Mat image(size, CV_8UC4);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const double value = 128 + 60 * std::sin(x / 41.0) * std::cos(y / 29.0) +
                                 40 * std::sin((x + 2 * y) / 97.0);
            const auto v = cv::saturate_cast<std::uint8_t>(value);
            image.at<cv::Vec4b>(y, x) =
                cv::Vec4b(v, std::uint8_t(255 - v), std::uint8_t(x * 255 / size.width), 255);
        }
    }
    return image;
}

TEST(AreaReductionTest, MatchesOpenCvAreaResampling)
{
    struct Case {
        cv::Size from;
        cv::Size to;
        bool isNoise;
    };
    // Whole factors (1080p and 720p into the detector's picture) on pixel
    // noise; a whole factor and a remainder (1080p into the mask), none
    // that divides, and enlarging, which is left to OpenCV.
    const Case cases[] = {
        {{1920, 1080}, {128, 72}, true},   {{1280, 720}, {128, 72}, true},
        {{64 * 3, 64 * 2}, {3, 2}, true},  {{65 * 2, 65}, {2, 1}, true},
        {{1920, 1080}, {256, 144}, false}, {{1279, 719}, {256, 144}, false},
        {{640, 480}, {128, 96}, true},     {{100, 60}, {256, 144}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
        const cv::Mat source = c.isNoise ? noise(c.from, c.from.width) : smooth(c.from);
        cv::Mat expected;
        cv::resize(source, expected, c.to, 0, 0, cv::INTER_AREA);
        cv::Mat reduced, scratch;
        reduceByArea(source, c.to, reduced, scratch);
        ASSERT_EQ(reduced.size(), c.to);
        ASSERT_EQ(reduced.type(), CV_8UC4);
        // Rounding once or twice is the only difference.
        EXPECT_LE(cv::norm(reduced, expected, cv::NORM_INF), c.isNoise ? 1.0 : 2.0);
    }
}

TEST(AreaReductionTest, BlocksAverageWithRounding)
{
    // One 2 × 2 block of 0, 1, 1, 1 per channel averages to 0.75: 1.
    cv::Mat source(2, 4, CV_8UC4, cv::Scalar::all(1));
    source.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 0, 0);
    source.at<cv::Vec4b>(0, 2) = cv::Vec4b(0, 255, 0, 255);
    source.at<cv::Vec4b>(1, 3) = cv::Vec4b(0, 255, 255, 255);
    cv::Mat reduced;
    averageBlocks(source, 2, reduced);
    ASSERT_EQ(reduced.size(), cv::Size(2, 1));
    EXPECT_EQ(reduced.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 1, 1, 1));
    EXPECT_EQ(reduced.at<cv::Vec4b>(0, 1), cv::Vec4b(1, 128, 64, 128));
}

TEST(AreaReductionTest, FillsARegionOfALargerImageInPlace)
{
    const cv::Mat source = noise({1920, 1080}, 7);
    cv::Mat canvas(128, 128, CV_8UC4, cv::Scalar::all(0));
    cv::Mat region = canvas(cv::Rect(0, 28, 128, 72));
    cv::Mat scratch;
    reduceByArea(source, region.size(), region, scratch);
    EXPECT_EQ(region.data, canvas.ptr(28)) << "written where the region lies";
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 0, 128, 28)).reshape(1)), 0);
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(0, 28, 128, 72)).reshape(1)), 0);
}

TEST(AreaReductionTest, ReadsRowsWithPadding)
{
    const cv::Mat wide = noise({2000, 1080}, 3);
    const cv::Mat source = wide(cv::Rect(40, 0, 1920, 1080));
    cv::Mat expected, reduced, scratch;
    cv::resize(source, expected, {128, 72}, 0, 0, cv::INTER_AREA);
    reduceByArea(source, {128, 72}, reduced, scratch);
    EXPECT_LE(cv::norm(reduced, expected, cv::NORM_INF), 1.0);
}

} // namespace
} // namespace orvello::vision
