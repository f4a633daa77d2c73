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

const V4L2Fraction fps60{1, 60};
const V4L2Fraction fps30{1, 30};
const V4L2Fraction ntsc30{1001, 30000};
const V4L2Fraction fps15{1, 15};
const V4L2Fraction fps5{1, 5};

struct ChoiceCase {
    const char* name;
    std::vector<V4L2FrameSizeOption> options;
    std::optional<V4L2FormatChoice> expected;
};

class HighPresetChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(HighPresetChoice, PicksTheLargestSizeAtThirtyOrMore)
{
    const auto& param = GetParam();
    const auto choice = chooseCaptureFormat(param.options, CaptureSizePreference::outputSize());
    if (param.expected) {
        ASSERT_TRUE(choice) << param.name << ": " << choice.error().message;
        EXPECT_EQ(*choice, *param.expected) << param.name;
    } else {
        ASSERT_FALSE(choice) << param.name;
        EXPECT_EQ(choice.error().code, EINVAL) << param.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HighPresetChoice,
    ::testing::Values(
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

TEST(V4L2PixelFormatName, ShowsTheFourCharacters)
{
    EXPECT_EQ(v4l2PixelFormatName(V4L2_PIX_FMT_MJPEG), "MJPG");
    EXPECT_EQ(v4l2PixelFormatName(V4L2_PIX_FMT_YUYV), "YUYV");
    EXPECT_EQ(v4l2PixelFormatName(0x01020304), "????");
}

} // namespace
} // namespace orvello::capture
