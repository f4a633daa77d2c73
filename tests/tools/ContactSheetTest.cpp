#include "ContactSheet.h"

#include <gtest/gtest.h>

namespace orvello::sheet {
namespace {

constexpr std::uint64_t kFrame = 33'333'333; // ns at 30 frames/s
constexpr std::uint64_t kJump = 100 * kFrame + 5'000'000;

FaceFinding face(double centre)
{
    return {true, centre, 0.25};
}

// Frames 0 to 159 at 30 frames/s; the face at `before` until frame
// `changesAt`, then what `after` says.
std::vector<SheetFrame> framesWith(std::size_t changesAt, FaceFinding before, FaceFinding after)
{
    std::vector<SheetFrame> frames;
    for (std::size_t i = 0; i < 160; ++i) {
        frames.push_back({i * kFrame, i < changesAt ? before : after});
    }
    return frames;
}

TEST(ContactSheet, TheLatencyIsWhenTheJumpFirstShows)
{
    struct Case {
        const char* name;
        std::vector<SheetFrame> frames;
        std::optional<std::int64_t> latency;
    };
    std::vector<SheetFrame> drifting;
    for (std::size_t i = 0; i < 160; ++i) {
        drifting.push_back({i * kFrame, face(0.2 + 0.004 * double(i))});
    }
    const Case cases[] = {
        {"the face leaves the picture", framesWith(103, face(0.5), {}),
         std::int64_t(103 * kFrame - kJump)},
        {"the face steps aside", framesWith(102, face(0.5), face(0.12)),
         std::int64_t(102 * kFrame - kJump)},
        {"a face too small to be framed", framesWith(104, face(0.5), {true, 0.5, 0.03}),
         std::int64_t(104 * kFrame - kJump)},
        // A change before the jump is something else.
        {"a change before the jump", framesWith(95, face(0.5), face(0.1)), std::nullopt},
        {"only a slow drift", drifting, std::nullopt},
        {"no face before the jump", framesWith(0, face(0.5), {}), std::nullopt},
        {"later than 1.5 s", framesWith(150, face(0.5), {}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latencyFromJump(c.frames, kJump), c.latency) << c.name;
    }
}

TEST(ContactSheet, EachMomentTakesTheNearestFrameAcrossTheLoopsEnd)
{
    // Frames at 30 frames/s from 23.0 s of the loop over its end to 2.0 s;
    // the first frames come before the scene started.
    std::vector<std::optional<double>> seconds{std::nullopt, std::nullopt};
    for (int i = 0; i < 90; ++i) {
        seconds.push_back(std::fmod(23.0 + i / 30.0, 24.0));
    }
    const auto pairs = choosePairs(seconds, {0.0, 1.0, 1.51, 12.0, 23.5}, 24.0, 0.25);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].moment, 0.0);
    EXPECT_NEAR(*seconds[pairs[0].frame], 0.0, 1e-9);
    EXPECT_EQ(pairs[1].moment, 1.0);
    EXPECT_NEAR(*seconds[pairs[1].frame], 1.0, 1.0 / 60);
    EXPECT_EQ(pairs[2].moment, 1.51);
    EXPECT_NEAR(*seconds[pairs[2].frame], 1.5, 1.0 / 60);
    // 12 s is not in the span; 23.5 s is, before the loop's end.
    EXPECT_EQ(pairs[3].moment, 23.5);
    EXPECT_NEAR(*seconds[pairs[3].frame], 23.5, 1.0 / 60);
    EXPECT_TRUE(choosePairs({std::nullopt}, {1.0}, 24.0, 0.25).empty());
}

TEST(ContactSheet, TheSheetSetsEachOutputBesideItsInput)
{
    std::vector<SheetPair> pairs;
    for (int i = 0; i < 3; ++i) {
        SheetPair pair;
        pair.sceneSeconds = 1.0 + 2 * i;
        pair.movement = "drifting right";
        pair.input = cv::Mat(90, 160, CV_8UC4, cv::Scalar(255, 0, 0, 255));
        pair.output = cv::Mat(90, 160, CV_8UC4, cv::Scalar(0, 0, 255, 255));
        pair.inputFace = {true, 0.4, 0.15};
        pair.outputFace = i == 2 ? FaceFinding{} : FaceFinding{true, 0.5, 0.25};
        pairs.push_back(pair);
    }
    const cv::Mat sheet = composeSheet(pairs, {"30.0 frames/s"});
    ASSERT_FALSE(sheet.empty());
    // Two pairs to a row: two rows; each row holds both pictures of a pair
    // side by side, input on the left.
    const auto countRuns = [&](const cv::Vec4b& colour, int row) {
        int runs = 0;
        bool isInside = false;
        for (int x = 0; x < sheet.cols; ++x) {
            const bool isColour = sheet.at<cv::Vec4b>(row, x) == colour;
            runs += isColour && !isInside ? 1 : 0;
            isInside = isColour;
        }
        return runs;
    };
    int firstRow = -1;
    for (int y = 0; y < sheet.rows && firstRow < 0; ++y) {
        if (countRuns({255, 0, 0, 255}, y) == 2) {
            firstRow = y;
        }
    }
    ASSERT_GE(firstRow, 0) << "no row with two inputs";
    EXPECT_EQ(countRuns({0, 0, 255, 255}, firstRow + 45), 2);
    int x = 0;
    while (sheet.at<cv::Vec4b>(firstRow + 45, x) != cv::Vec4b(255, 0, 0, 255)) {
        ++x;
    }
    EXPECT_EQ(sheet.at<cv::Vec4b>(firstRow + 45, x + 159), cv::Vec4b(255, 0, 0, 255));
    EXPECT_NE(sheet.at<cv::Vec4b>(firstRow + 45, x + 163), cv::Vec4b(255, 0, 0, 255));
    bool hasOutputRight = false;
    for (int dx = 160; dx < 180; ++dx) {
        hasOutputRight |= sheet.at<cv::Vec4b>(firstRow + 45, x + dx) == cv::Vec4b(0, 0, 255, 255);
    }
    EXPECT_TRUE(hasOutputRight);
    const int secondRow = firstRow + 90 + 26 + 22 + 14;
    EXPECT_EQ(countRuns({255, 0, 0, 255}, secondRow + 45), 1);
}

TEST(ContactSheet, AFaceIsFramedOnlyWhenLargeEnoughAndInThePicture)
{
    EXPECT_TRUE(isFramed({true, 0.5, 0.25}));
    EXPECT_FALSE(isFramed({}));
    EXPECT_FALSE(isFramed({true, 0.5, kFramedFaceWidth / 2}));
    EXPECT_FALSE(isFramed({true, -0.05, 0.25}));
}

} // namespace
} // namespace orvello::sheet
