#include "vision/FaceDetector.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace orvello::vision {
namespace {

TEST(FaceDetectorTest, AnchorsFollowTheDetectorsGrids)
{
    const auto& anchors = FaceDetector::anchors();
    ASSERT_EQ(anchors.size(), 896u);
    // 16 × 16 cells with two anchors each, row by row...
    EXPECT_FLOAT_EQ(anchors[0].x, 0.5f / 16);
    EXPECT_FLOAT_EQ(anchors[1].x, 0.5f / 16);
    EXPECT_FLOAT_EQ(anchors[2].x, 1.5f / 16);
    EXPECT_FLOAT_EQ(anchors[32].y, 1.5f / 16);
    EXPECT_FLOAT_EQ(anchors[511].x, 15.5f / 16);
    EXPECT_FLOAT_EQ(anchors[511].y, 15.5f / 16);
    // ...then 8 × 8 cells with six.
    EXPECT_FLOAT_EQ(anchors[512].x, 0.5f / 8);
    EXPECT_FLOAT_EQ(anchors[517].x, 0.5f / 8);
    EXPECT_FLOAT_EQ(anchors[518].x, 1.5f / 8);
    EXPECT_FLOAT_EQ(anchors[895].y, 7.5f / 8);
}

// Raw outputs: every anchor confidently empty except the ones set.
struct RawOutputs {
    std::vector<float> regressors = std::vector<float>(896 * 16, 0.0f);
    std::vector<float> logits = std::vector<float>(896, -10.0f);

    // A face of `size` model pixels at an offset from anchor i's centre.
    void set(int anchor, float logit, float dx, float dy, float size)
    {
        logits[std::size_t(anchor)] = logit;
        float* raw = &regressors[std::size_t(anchor) * 16];
        raw[0] = dx;
        raw[1] = dy;
        raw[2] = size;
        raw[3] = size;
        for (int k = 0; k < 6; ++k) {
            raw[4 + 2 * k] = dx + float(k);
            raw[5 + 2 * k] = dy;
        }
    }
};

TEST(FaceDetectorTest, DecodesBoxesRelativeToTheirAnchors)
{
    RawOutputs raw;
    // Anchor 0 is centred at (4, 4) model pixels.
    raw.set(0, 3.0f, 12.0f, -2.0f, 32.0f);
    const auto faces = FaceDetector::decode(raw.regressors.data(), raw.logits.data());
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, (4.0 + 12.0) / 128, 1e-5);
    EXPECT_NEAR(faces[0].box.y + faces[0].box.height / 2, (4.0 - 2.0) / 128, 1e-5);
    EXPECT_NEAR(faces[0].box.width, 32.0 / 128, 1e-5);
    EXPECT_NEAR(faces[0].keypoints[2].x, (4.0 + 12.0 + 2.0) / 128, 1e-5);
    EXPECT_NEAR(faces[0].score, 1.0 / (1.0 + std::exp(-3.0)), 1e-5);
}

TEST(FaceDetectorTest, MergesOverlappingPredictionsAndKeepsSeparateFaces)
{
    RawOutputs raw;
    // Two predictions of one face from neighbouring anchors (cells 8 model
    // pixels apart), weighted by score; a third face far away.
    raw.set(2 * (16 * 8 + 8), 4.0f, 0.0f, 0.0f, 40.0f);      // cell (8, 8): centre (68, 68)
    raw.set(2 * (16 * 8 + 8) + 2, 1.0f, -8.0f, 0.0f, 40.0f); // cell (9, 8): also centre (68, 68)
    raw.set(2 * (16 * 2 + 2), 2.0f, 0.0f, 0.0f, 20.0f);      // cell (2, 2): centre (20, 20)
    raw.set(600, -1.0f, 0.0f, 0.0f, 30.0f);                  // below the score threshold
    const auto faces = FaceDetector::decode(raw.regressors.data(), raw.logits.data());
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_GT(faces[0].score, faces[1].score);
    EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, 68.0 / 128, 1e-5);
    EXPECT_NEAR(faces[0].box.width, 40.0 / 128, 1e-5);
    EXPECT_NEAR(faces[1].box.x + faces[1].box.width / 2, 20.0 / 128, 1e-5);
}

TEST(FaceDetectorTest, WeightsMergedBoxesByScore)
{
    FaceDetection strong, weak;
    strong.box = cv::Rect2f(0.40f, 0.40f, 0.20f, 0.20f);
    strong.score = 0.9f;
    weak.box = cv::Rect2f(0.42f, 0.40f, 0.20f, 0.20f);
    weak.score = 0.6f;
    const auto faces = FaceDetector::suppress({weak, strong});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].box.x, (0.40 * 0.9 + 0.42 * 0.6) / 1.5, 1e-6);
    EXPECT_FLOAT_EQ(faces[0].score, 0.9f);
}

} // namespace
} // namespace orvello::vision
