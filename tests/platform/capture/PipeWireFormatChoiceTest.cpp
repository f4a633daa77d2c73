// What a PipeWire camera node offers, read from EnumFormat params as
// WirePlumber's V4L2 and libcamera nodes and other programs' streams list
// them (fixed values, enumerations, ranges), and the format, size and rate
// the capture stream asks for.

#include "capture/PipeWireFormatChoice.h"

#include "CaseName.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace orvello::capture {
namespace {

// One EnumFormat param. A value list of one is a fixed value; of more, an
// enumeration (the first is the default); with isRange, {default, min, max}.
struct Param {
    std::uint32_t subtype = SPA_MEDIA_SUBTYPE_raw;
    std::vector<std::uint32_t> formats; // raw only
    std::vector<spa_rectangle> sizes;
    bool sizesAreRange = false;
    std::vector<spa_fraction> rates;
    bool ratesAreRange = false;
};

class ParamBuilder {
public:
    ParamBuilder() { spa_pod_builder_init(&builder_, buffer_, sizeof(buffer_)); }

    const spa_pod* build(const Param& param)
    {
        spa_pod_frame object;
        spa_pod_builder_push_object(&builder_, &object, SPA_TYPE_OBJECT_Format,
                                    SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&builder_, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&builder_, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&builder_, param.subtype);
        if (!param.formats.empty()) {
            spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_format, 0);
            values(param.formats, false,
                   [&](std::uint32_t id) { spa_pod_builder_id(&builder_, id); });
        }
        if (!param.sizes.empty()) {
            spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_size, 0);
            values(param.sizes, param.sizesAreRange, [&](const spa_rectangle& size) {
                spa_pod_builder_rectangle(&builder_, size.width, size.height);
            });
        }
        if (!param.rates.empty()) {
            spa_pod_builder_prop(&builder_, SPA_FORMAT_VIDEO_framerate, 0);
            values(param.rates, param.ratesAreRange, [&](const spa_fraction& rate) {
                spa_pod_builder_fraction(&builder_, rate.num, rate.denom);
            });
        }
        return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder_, &object));
    }

private:
    template <typename T, typename Add>
    void values(const std::vector<T>& list, bool isRange, Add add)
    {
        if (list.size() == 1 && !isRange) {
            add(list[0]);
            return;
        }
        spa_pod_frame choice;
        spa_pod_builder_push_choice(&builder_, &choice,
                                    isRange ? SPA_CHOICE_Range : SPA_CHOICE_Enum, 0);
        for (const auto& value : list) {
            add(value);
        }
        spa_pod_builder_pop(&builder_, &choice);
    }

    std::uint8_t buffer_[4096];
    spa_pod_builder builder_{};
};

struct ChoiceCase {
    std::string name;
    std::vector<Param> params;
    // Nothing readable: expectedFormat 0.
    std::uint32_t expectedFormat;
    std::uint32_t width;
    std::uint32_t height;
    double framesPerSecond;
};

class PipeWireFormatChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PipeWireFormatChoiceTest, AsksForWhatTheV4L2BackendWouldChoose)
{
    const ChoiceCase& c = GetParam();
    std::vector<PipeWireOfferedFormat> offered;
    for (const auto& param : c.params) {
        // Each param in a builder of its own, as each arrives on its own.
        ParamBuilder builder;
        for (auto& entry : pipeWireOfferedFormats(builder.build(param))) {
            offered.push_back(std::move(entry));
        }
    }
    const auto chosen = choosePipeWireFormat(offered);
    if (c.expectedFormat == 0) {
        EXPECT_FALSE(chosen);
        return;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->first, c.expectedFormat);
    EXPECT_EQ(chosen->second.width, c.width);
    EXPECT_EQ(chosen->second.height, c.height);
    EXPECT_DOUBLE_EQ(chosen->second.interval.framesPerSecond(), c.framesPerSecond);
}

constexpr std::uint32_t kRaw = SPA_MEDIA_SUBTYPE_raw;
constexpr std::uint32_t kMjpeg = SPA_MEDIA_SUBTYPE_mjpg;

INSTANTIATE_TEST_SUITE_P(
    Nodes, PipeWireFormatChoiceTest,
    ::testing::Values(
        // WirePlumber's node of a UVC webcam: one param per format and size,
        // the driver's rates as an enumeration. Only MJPEG reaches 30 at 1080p.
        ChoiceCase{"uvc webcam",
                   {{kRaw, {SPA_VIDEO_FORMAT_YUY2}, {{640, 480}}, false, {{30, 1}, {15, 1}}},
                    {kRaw, {SPA_VIDEO_FORMAT_YUY2}, {{1280, 720}}, false, {{10, 1}}},
                    {kRaw, {SPA_VIDEO_FORMAT_YUY2}, {{1920, 1080}}, false, {{5, 1}}},
                    {kMjpeg, {}, {{640, 480}}, false, {{30, 1}, {15, 1}}},
                    {kMjpeg, {}, {{1920, 1080}}, false, {{30, 1}, {15, 1}}}},
                   SPA_VIDEO_FORMAT_ENCODED,
                   1920,
                   1080,
                   30},
        // libcamera's node of a MIPI sensor: sizes and rates as ranges.
        ChoiceCase{"libcamera ranges",
                   {{kRaw,
                     {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_YUY2},
                     {{640, 480}, {320, 240}, {1920, 1080}},
                     true,
                     {{15, 1}, {1, 1}, {60, 1}},
                     true}},
                   SPA_VIDEO_FORMAT_NV12,
                   1920,
                   1080,
                   30},
        ChoiceCase{"a copy beats a conversion at the same size and rate",
                   {{kRaw,
                     {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_BGRx},
                     {{1280, 720}},
                     false,
                     {{30, 1}}}},
                   SPA_VIDEO_FORMAT_BGRx,
                   1280,
                   720,
                   30},
        ChoiceCase{"but not at a rate it does not offer",
                   {{kRaw, {SPA_VIDEO_FORMAT_BGRx}, {{1280, 720}}, false, {{15, 1}}},
                    {kRaw, {SPA_VIDEO_FORMAT_NV12}, {{1280, 720}}, false, {{30, 1}}}},
                   SPA_VIDEO_FORMAT_NV12,
                   1280,
                   720,
                   30},
        ChoiceCase{"another program's fixed BGRA camera",
                   {{kRaw, {SPA_VIDEO_FORMAT_BGRA}, {{1920, 1080}}, false, {{30, 1}}}},
                   SPA_VIDEO_FORMAT_BGRA,
                   1920,
                   1080,
                   30},
        ChoiceCase{"unreadable formats only",
                   {{kRaw, {SPA_VIDEO_FORMAT_RGBx}, {{1280, 720}}, false, {{30, 1}}},
                    {SPA_MEDIA_SUBTYPE_h264, {}, {{1920, 1080}}, false, {{30, 1}}}},
                   0,
                   0,
                   0,
                   0},
        ChoiceCase{"a param without a size says nothing",
                   {{kRaw, {SPA_VIDEO_FORMAT_NV12}, {}, false, {{30, 1}}}},
                   0,
                   0,
                   0,
                   0}),
    testing::caseName<ChoiceCase>);

TEST(PipeWireFormatChoiceTest, ARangeOffersThePreferredSizeAndRateWhereTheyLieInside)
{
    ParamBuilder builder;
    const auto offered = pipeWireOfferedFormats(builder.build(
        {kRaw, {SPA_VIDEO_FORMAT_YUY2}, {{640, 480}, {320, 240}, {1280, 720}}, true, {{30, 1}}}));
    // 1920 x 1080 lies outside: the range's ends only.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].option.width, 1280u);
    EXPECT_EQ(offered[1].option.width, 320u);
    EXPECT_EQ(offered[0].option.pixelFormat, V4L2_PIX_FMT_YUYV);
    ASSERT_EQ(offered[0].option.intervals.size(), 1u);
    EXPECT_EQ(offered[0].option.intervals[0], (V4L2Fraction{1, 30}));
    // Nothing at all for something that is not a video format.
    EXPECT_TRUE(pipeWireOfferedFormats(nullptr).empty());
}

TEST(PipeWireFormatChoiceTest, ReadableRawFormatsComeCopiesFirst)
{
    const auto readable = readablePipeWireRawFormats();
    ASSERT_GE(readable.size(), 4u);
    EXPECT_EQ(readable[0].format, std::uint32_t(SPA_VIDEO_FORMAT_BGRx));
    EXPECT_EQ(readable[1].format, std::uint32_t(SPA_VIDEO_FORMAT_BGRA));
    for (const auto& format : readable) {
        EXPECT_TRUE(format.pixelFormat == 0 || isConvertiblePixelFormat(format.pixelFormat));
    }
}

} // namespace
} // namespace orvello::capture
