#include "capture/V4L2FormatChoice.h"

#include "CaseName.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

namespace orvello::capture {
namespace {

constexpr std::uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t NV12 = V4L2_PIX_FMT_NV12;
constexpr std::uint32_t H264 = V4L2_PIX_FMT_H264;

// V4L2 states intervals as seconds per frame, so {1, 60} is 60 frames a second and the smaller
// fraction is the faster rate.
const V4L2Fraction fps60{1, 60};
const V4L2Fraction fps30{1, 30};
// 1001/30000 s is about 33.37 ms, or 29.97 frames a second. That is just under 30, so a strict
// comparison with 1/30 would turn it down.
const V4L2Fraction ntsc30{1001, 30000};
const V4L2Fraction fps15{1, 15};
const V4L2Fraction fps5{1, 5};

constexpr std::uint32_t UYVY = V4L2_PIX_FMT_UYVY;
constexpr std::uint32_t YU12 = V4L2_PIX_FMT_YUV420;
constexpr std::uint32_t RGB3 = V4L2_PIX_FMT_RGB24;
constexpr std::uint32_t GREY = V4L2_PIX_FMT_GREY;

struct ChoiceCase {
    const char* name;
    std::vector<V4L2FrameSizeOption> options;
    std::optional<V4L2FormatChoice> expected;
    CaptureSizePreference preference = CaptureSizePreference::outputSize();
};

class CaptureFormatChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CaptureFormatChoice, CoversThePreferredSizeAtThirtyOrMore)
{
    const auto& param = GetParam();
    const auto choice = chooseCaptureFormat(param.options, param.preference);
    if (param.expected) {
        ASSERT_TRUE(choice) << param.name << ": " << choice.error().message;
        EXPECT_EQ(*choice, *param.expected) << param.name;
    } else {
        ASSERT_FALSE(choice) << param.name;
        EXPECT_EQ(choice.error().code, EINVAL) << param.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFormatChoice,
    ::testing::Values(
        // A 4K webcam: 1080p covers the output, 4K would be four times the
        // decoding for nothing.
        ChoiceCase{"4K webcam opened at 1080p",
                   {{MJPG, 3840, 2160, {fps30}},
                    {MJPG, 1920, 1080, {fps30}},
                    {MJPG, 1280, 720, {fps60, fps30}},
                    {YUYV, 640, 480, {fps30}}},
                   V4L2FormatChoice{MJPG, 1920, 1080, fps30}},
        ChoiceCase{"smallest that covers",
                   {{MJPG, 3840, 2160, {fps30}}, {MJPG, 2560, 1440, {fps30}}},
                   V4L2FormatChoice{MJPG, 2560, 1440, fps30}},
        // 1920 x 1200 covers 1080p; 2048 x 1080 too, and is smaller.
        ChoiceCase{
            "covering means both dimensions",
            {{YUYV, 1920, 1200, {fps30}}, {YUYV, 2048, 1080, {fps30}}, {YUYV, 1440, 1080, {fps30}}},
            V4L2FormatChoice{YUYV, 2048, 1080, fps30}},
        ChoiceCase{
            "1080p too slow: the largest below it at thirty",
            {{YUYV, 1920, 1080, {fps5}}, {YUYV, 1280, 720, {fps30}}, {YUYV, 640, 480, {fps30}}},
            V4L2FormatChoice{YUYV, 1280, 720, fps30}},
        ChoiceCase{
            "above the ceiling is never asked for",
            {{MJPG, 5120, 2880, {fps30}}, {MJPG, 4096, 2304, {fps30}}, {MJPG, 1280, 720, {fps30}}},
            V4L2FormatChoice{MJPG, 1280, 720, fps30}},
        ChoiceCase{"the cheapest format at the chosen size",
                   {{MJPG, 1920, 1080, {fps30}},
                    {RGB3, 1920, 1080, {fps30}},
                    {YU12, 1920, 1080, {fps30}},
                    {UYVY, 1920, 1080, {fps30}}},
                   V4L2FormatChoice{UYVY, 1920, 1080, fps30}},
        ChoiceCase{"raw formats before MJPEG",
                   {{MJPG, 1920, 1080, {fps30}}, {RGB3, 1920, 1080, {fps30}}},
                   V4L2FormatChoice{RGB3, 1920, 1080, fps30}},
        // GREY has no colour: a colour picture in any format comes first.
        ChoiceCase{"grey after MJPEG",
                   {{GREY, 1920, 1080, {fps30}}, {MJPG, 1920, 1080, {fps30}}},
                   V4L2FormatChoice{MJPG, 1920, 1080, fps30}},
        ChoiceCase{"grey when it is all there is",
                   {{GREY, 640, 480, {fps30}}},
                   V4L2FormatChoice{GREY, 640, 480, fps30}},
        // Below thirty, the size rule still holds, at each size's fastest.
        ChoiceCase{"slow camera covers without going above",
                   {{YUYV, 3840, 2160, {fps5}}, {YUYV, 1920, 1080, {fps5, fps15}}},
                   V4L2FormatChoice{YUYV, 1920, 1080, fps15}},
        ChoiceCase{"largest when asked",
                   {{MJPG, 3840, 2160, {fps30}}, {MJPG, 1920, 1080, {fps30}}},
                   V4L2FormatChoice{MJPG, 3840, 2160, fps30},
                   CaptureSizePreference::largest()},
        ChoiceCase{"largest stays below the ceiling",
                   {{MJPG, 5120, 2880, {fps30}}, {MJPG, 3840, 2160, {fps30}}},
                   V4L2FormatChoice{MJPG, 3840, 2160, fps30},
                   CaptureSizePreference::largest()},
        ChoiceCase{
            "a smaller preferred size",
            {{MJPG, 1920, 1080, {fps30}}, {MJPG, 1280, 720, {fps30}}, {YUYV, 640, 480, {fps30}}},
            V4L2FormatChoice{MJPG, 1280, 720, fps30},
            CaptureSizePreference::covering(1280, 720)},
        // A typical UVC webcam: YUYV is slow at large sizes, MJPEG is not.
        ChoiceCase{"webcam",
                   {{YUYV, 640, 480, {fps30, fps15}},
                    {YUYV, 1920, 1080, {fps5}},
                    {MJPG, 1280, 720, {fps30}},
                    {MJPG, 1920, 1080, {fps30, fps15}}},
                   V4L2FormatChoice{MJPG, 1920, 1080, fps30}},
        // Nothing reaches 30: the largest size, at its fastest rate.
        ChoiceCase{"slow camera",
                   {{YUYV, 640, 480, {fps15}}, {YUYV, 1280, 960, {fps5, fps15}}},
                   V4L2FormatChoice{YUYV, 1280, 960, fps15}},
        // 30 is enough: of 60 and 30 the lower rate is taken.
        ChoiceCase{"sixty and thirty",
                   {{MJPG, 1280, 720, {fps60, fps30}}},
                   V4L2FormatChoice{MJPG, 1280, 720, fps30}},
        ChoiceCase{
            "only sixty", {{MJPG, 1280, 720, {fps60}}}, V4L2FormatChoice{MJPG, 1280, 720, fps60}},
        ChoiceCase{"NTSC rate counts as thirty",
                   {{MJPG, 1920, 1080, {ntsc30}}, {MJPG, 1280, 720, {fps30}}},
                   V4L2FormatChoice{MJPG, 1920, 1080, ntsc30}},
        // The same size and rate in several formats: uncompressed wins.
        ChoiceCase{
            "format preference",
            {{MJPG, 1280, 720, {fps30}}, {YUYV, 1280, 720, {fps30}}, {NV12, 1280, 720, {fps30}}},
            V4L2FormatChoice{NV12, 1280, 720, fps30}},
        // A larger size in a format nobody converts does not count.
        ChoiceCase{"unconvertible format ignored",
                   {{H264, 3840, 2160, {fps30}}, {MJPG, 1280, 720, {fps30}}},
                   V4L2FormatChoice{MJPG, 1280, 720, fps30}},
        // Drivers that state no intervals: the largest size, rate left alone.
        ChoiceCase{"no intervals",
                   {{YUYV, 640, 480, {}}, {YUYV, 320, 240, {}}},
                   V4L2FormatChoice{YUYV, 640, 480, {}}},
        ChoiceCase{"known rate beats unknown at the same size",
                   {{YUYV, 640, 480, {}}, {MJPG, 640, 480, {fps15}}},
                   V4L2FormatChoice{MJPG, 640, 480, fps15}},
        // Sizes a driver should never report are left out.
        ChoiceCase{
            "odd YUYV width and oversized frames ignored",
            {{YUYV, 641, 480, {fps30}}, {MJPG, 20000, 20000, {fps30}}, {YUYV, 320, 240, {fps30}}},
            V4L2FormatChoice{YUYV, 320, 240, fps30}},
        ChoiceCase{"zero interval ignored",
                   {{MJPG, 640, 480, {{0, 30}, {30, 0}}}},
                   V4L2FormatChoice{MJPG, 640, 480, {}}},
        ChoiceCase{"nothing usable", {{H264, 1920, 1080, {fps30}}}, std::nullopt},
        ChoiceCase{"no options", {}, std::nullopt}),
    testing::caseName<ChoiceCase>);

struct RangeCase {
    const char* name;
    V4L2SizeRange range;
    CaptureSizePreference preference;
    std::vector<V4L2FrameSize> expected;
};

class SizesInRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SizesInRange, AreThePreferredSizeAndTheLargestWithinTheCeiling)
{
    EXPECT_EQ(candidateSizesInRange(GetParam().range, GetParam().preference), GetParam().expected);
}

const auto kOutput = CaptureSizePreference::outputSize();

INSTANTIATE_TEST_SUITE_P(
    Cases, SizesInRange,
    ::testing::Values(
        // vivid's scaler.
        RangeCase{"vivid 16x16 to 16384x8640",
                  {16, 16384, 2, 16, 8640, 2},
                  kOutput,
                  {{1920, 1080}, {4096, 2160}}},
        RangeCase{"continuous", {1, 5000, 1, 1, 3000, 1}, kOutput, {{1920, 1080}, {4096, 2160}}},
        // Steps of 16 from 8: 1928 is the first width at or above 1920.
        RangeCase{"aligned to the steps",
                  {8, 4000, 16, 8, 3000, 16},
                  kOutput,
                  {{1928, 1080}, {3992, 2152}}},
        RangeCase{"range below the output", {160, 1280, 2, 120, 720, 2}, kOutput, {{1280, 720}}},
        RangeCase{"range above the ceiling", {5000, 8000, 2, 3000, 6000, 2}, kOutput, {}},
        RangeCase{"largest",
                  {16, 16384, 2, 16, 8640, 2},
                  CaptureSizePreference::largest(),
                  {{4096, 2160}}},
        RangeCase{"a smaller preferred size",
                  {16, 16384, 2, 16, 8640, 2},
                  CaptureSizePreference::covering(640, 480),
                  {{640, 480}, {4096, 2160}}},
        RangeCase{"malformed", {1920, 640, 2, 1080, 480, 2}, kOutput, {}}),
    testing::caseName<RangeCase>);

struct PreferenceCase {
    const char* text;
    std::optional<CaptureSizePreference> expected;
};

TEST(CaptureSizePreference, ReadsWhatTheCommandLineGives)
{
    const PreferenceCase cases[] = {
        {"1280x720", CaptureSizePreference::covering(1280, 720)},
        {"largest", CaptureSizePreference::largest()},
        {"output", CaptureSizePreference::outputSize()},
        {"4096x2160", CaptureSizePreference::covering(4096, 2160)},
        {"4097x2160", std::nullopt},
        {"0x720", std::nullopt},
        {"1280x", std::nullopt},
        {"1280*720", std::nullopt},
        {"-1280x720", std::nullopt},
        {"1280x720x3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CaptureSizePreference::parse(text), expected) << text;
    }
    EXPECT_EQ(CaptureSizePreference::outputSize().description(), "1920x1080");
    EXPECT_EQ(CaptureSizePreference::largest().description(), "largest");
}

TEST(V4L2PixelFormatName, ShowsTheFourCharacters)
{
    EXPECT_EQ(v4l2PixelFormatName(V4L2_PIX_FMT_MJPEG), "MJPG");
    EXPECT_EQ(v4l2PixelFormatName(V4L2_PIX_FMT_YUYV), "YUYV");
    // The code holds one character per byte, and the bytes 4, 3, 2 and 1 are control characters,
    // so each is shown as '?'.
    EXPECT_EQ(v4l2PixelFormatName(0x01020304), "????");
}

} // namespace
} // namespace orvello::capture
