#include "pipeline/FrameRenderer.h"

#include "CodedFrame.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace orvello;
using orvello::testing::codedFrame;

namespace {

const std::uint8_t* pixel(const media::PixelBuffer& image, int x, int y)
{
    return image.baseAddress() + std::size_t(y) * image.bytesPerRow() + std::size_t(x) * 4;
}

// The renderer on its own, without models (no face, no mask), its crop
// settling on the target at once.
class FrameRendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        renderer_ = std::make_unique<FrameRenderer>(
            models_.filePath(QStringLiteral("no-models")).toStdString());
        renderer_->faceTracker().setSmoothingFactor(1.0);
        settings_.isFaceTrackingEnabled = false;
    }

    // Renders the frame count times and returns the last output.
    FrameRenderer::Output render(const media::PixelBufferRef& frame, int count = 1)
    {
        std::optional<FrameRenderer::Output> output;
        for (int i = 0; i < count; ++i) {
            output = renderer_->render(frame, settings_);
        }
        EXPECT_TRUE(output);
        return output.value_or(FrameRenderer::Output{});
    }

    QTemporaryDir models_;
    std::unique_ptr<FrameRenderer> renderer_;
    FrameRenderer::Settings settings_;
};

} // namespace

TEST_F(FrameRendererTest, TrackingOffGivesTheCentreCrop)
{
    const auto output = render(codedFrame(1280, 720), 2);
    EXPECT_NEAR(output.crop.x, 0.1875, 1e-9);
    EXPECT_NEAR(output.crop.y, 0.1875, 1e-9);
    EXPECT_NEAR(output.crop.width, 0.625, 1e-9);
    EXPECT_FALSE(output.faceBox);

    ASSERT_TRUE(output.frame);
    const media::PixelBuffer& image = *output.frame;
    ASSERT_EQ(image.width(), 1920);
    ASSERT_EQ(image.height(), 1080);
    // The output's top-left corner shows the camera pixel at the crop's
    // top-left: column 0.1875 × 1280 = 240, memory row (1 − 0.8125) × 720 = 135.
    EXPECT_NEAR(pixel(image, 0, 0)[0], 240 / 8, 1);
    EXPECT_NEAR(pixel(image, 0, 0)[1], 135 / 8, 1);
    // ... and its bottom-right the pixel at the crop's bottom-right.
    EXPECT_NEAR(pixel(image, 1919, 1079)[0], (240 + 800) / 8, 1);
    EXPECT_NEAR(pixel(image, 1919, 1079)[1], (135 + 450) / 8, 1);
}

TEST_F(FrameRendererTest, AFrameThatIsNotSixteenByNineIsStretched)
{
    settings_.zoomFactor = 1.0;
    const auto output = render(codedFrame(640, 480), 2);
    ASSERT_TRUE(output.frame);
    const media::PixelBuffer& image = *output.frame;
    // The whole 640 × 480 frame fills 1920 × 1080: x scales by 3, y by 2.25.
    EXPECT_NEAR(pixel(image, 960, 540)[0], 320 / 8, 1);
    EXPECT_NEAR(pixel(image, 960, 540)[1], 240 / 8, 1);
    EXPECT_NEAR(pixel(image, 1910, 1070)[0], (1910 / 3) / 8, 1);
    EXPECT_NEAR(pixel(image, 1910, 1070)[1], int(1070 / 2.25) / 8, 1);
}

TEST_F(FrameRendererTest, MirroringFlipsTheOutputButNotTheReportedRectangles)
{
    settings_.zoomFactor = 1.0;
    const auto plain = render(codedFrame(1280, 720), 2);
    ASSERT_TRUE(plain.frame);
    EXPECT_EQ(pixel(*plain.frame, 10, 540)[2], 255); // left half is red

    settings_.effects.isMirrored = true;
    const auto mirrored = render(codedFrame(1280, 720));
    ASSERT_TRUE(mirrored.frame);
    const media::PixelBuffer& image = *mirrored.frame;
    EXPECT_EQ(pixel(image, 10, 540)[2], 0);
    EXPECT_EQ(pixel(image, 1909, 540)[2], 255);
    EXPECT_NEAR(pixel(image, 1919, 540)[0], 0, 1); // the left column is now on the right
    EXPECT_EQ(mirrored.crop, plain.crop);
}

// Every output frame is a buffer of its own from the pool: one still held
// (by the sink or the preview) is never drawn into again.
TEST_F(FrameRendererTest, AFrameStillHeldIsNotReused)
{
    const auto first = render(codedFrame(320, 180));
    const auto second = render(codedFrame(320, 180));
    ASSERT_TRUE(first.frame && second.frame);
    EXPECT_NE(first.frame.get(), second.frame.get());
}

// The face that drives the framing: the largest box, a later one taking its
// place only when strictly larger, so of equal areas the first reported wins.
TEST(FrameRendererLargestFaceTest, TheLargestBoxWinsAndTheFirstOfEqualOnes)
{
    const auto face = [](double x, double width, double height) {
        vision::FaceObservation observation;
        observation.boundingBox = Rect{x, 0.2, width, height};
        return observation;
    };
    struct LargestCase {
        const char* name;
        std::vector<vision::FaceObservation> faces;
        std::optional<double> chosenX; // none: no face chosen
    };
    for (const LargestCase& c : {
             LargestCase{"no faces", {}, std::nullopt},
             LargestCase{"one face", {face(0.1, 0.2, 0.3)}, 0.1},
             LargestCase{"a later larger one", {face(0.1, 0.2, 0.3), face(0.5, 0.3, 0.3)}, 0.5},
             LargestCase{"a later smaller one", {face(0.1, 0.3, 0.3), face(0.5, 0.2, 0.3)}, 0.1},
             LargestCase{"two of equal area", {face(0.1, 0.2, 0.3), face(0.5, 0.2, 0.3)}, 0.1},
             LargestCase{"equal areas after a smaller one",
                         {face(0.0, 0.1, 0.1), face(0.3, 0.2, 0.3), face(0.6, 0.2, 0.3)},
                         0.3},
         }) {
        SCOPED_TRACE(c.name);
        const auto chosen = FrameRenderer::largestFace(c.faces);
        ASSERT_EQ(chosen.has_value(), c.chosenX.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->boundingBox.x, *c.chosenX);
        }
    }
}
