/*
 * Checks the three picture effects of VideoEffectsRenderer: eye contact, background blur and
 * colour adjustment. Eye contact carries state from frame to frame, namely the lift amount and the
 * smoothed eye rectangles, so the order and number of calls decide the expected values. Blur and
 * colour are judged from the returned image, whose operation name, inputs and parameters show
 * which steps were added. Most tests use a renderer without a kernel, where amounts can be read
 * while the picture stays the same; two load the real kernel to check what is drawn.
 */
#include "pipeline/VideoEffectsRenderer.h"

#include "imaging/FilterParameters.h"
#include "imaging/RenderContext.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace orvello;

namespace {

constexpr Size kImageSize{1000, 1000};

// An eye as landmark points, normalised, spanning the given pixel rectangle
// of a 1000 × 1000 image.
vision::FaceLandmarkRegion2D eyeRegion(const Rect& pixels)
{
    // The two opposite corners alone fix the bounding box; the midpoint lies inside and does not
    // change it. Points are fractions of the whole image, not of the face's box.
    return vision::FaceLandmarkRegion2D(
        {{pixels.minX() / kImageSize.width, pixels.minY() / kImageSize.height},
         {pixels.maxX() / kImageSize.width, pixels.maxY() / kImageSize.height},
         {pixels.midX() / kImageSize.width, pixels.midY() / kImageSize.height}});
}

// A frontal face with open eyes (height / width 0.17) unless told otherwise.
vision::FaceObservation face(double leftRatio = 0.17, double rightRatio = 0.17, double yaw = 0,
                             double roll = 0, double leftWidth = 40)
{
    vision::FaceObservation observation;
    observation.boundingBox = {0.25, 0.3, 0.5, 0.5};
    vision::FaceLandmarks2D landmarks;
    // The height follows the width, so changing leftWidth alone keeps the openness ratio. A width
    // of 4 gives an eye of 4 by 0.68 pixels that still counts as open.
    landmarks.leftEye = eyeRegion({300, 500, leftWidth, leftWidth * leftRatio});
    landmarks.rightEye = eyeRegion({600, 500, 40, 40 * rightRatio});
    observation.landmarks = landmarks;
    observation.yaw = yaw;
    observation.roll = roll;
    return observation;
}

imaging::Image testImage(int width, int height)
{
    auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
    std::fill_n(buffer->baseAddress(), buffer->dataSize(), std::uint8_t(128));
    return imaging::Image(buffer);
}

// A renderer without the eye-lift kernel: amounts and smoothing are still
// computed, the picture stays as it is.
VideoEffectsRenderer rendererWithoutKernel()
{
    return VideoEffectsRenderer(std::filesystem::path());
}

} // namespace

TEST(VideoEffectsRendererTest, TheLiftFadesInByAFifthOfTheRemainingDistance)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(1000, 1000);
    // The target is 0.5 and each frame adds a fifth of what is left: 0 + 0.1, then 0.1 + 0.4 * 0.2
    // = 0.18, then 0.18 + 0.32 * 0.2 = 0.244.
    const double expected[] = {0.1, 0.18, 0.244};
    for (double amount : expected) {
        const auto result = renderer.applyEyeContact(image, face(), 0.5);
        EXPECT_NEAR(renderer.eyeAmount(), amount, 1e-12);
        EXPECT_TRUE(result.isSameImage(image)); // no kernel: unchanged
    }
    EXPECT_FALSE(renderer.hasEyeKernel());
    EXPECT_EQ(renderer.smoothedEyes().size(), 2u);
}

TEST(VideoEffectsRendererTest, WithoutAFaceTheLiftHalvesEveryFrameAndStopsDrawing)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(1000, 1000);
    // Each frame leaves 0.8 of the distance, so 400 of them bring the amount to 0.5 within
    // rounding, and the halving below starts from a known value.
    for (int i = 0; i < 400; ++i) {
        renderer.applyEyeContact(image, face(), 0.5);
    }
    ASSERT_NEAR(renderer.eyeAmount(), 0.5, 1e-15);
    for (double amount : {0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125}) {
        renderer.applyEyeContact(image, std::nullopt, 0.5);
        EXPECT_NEAR(renderer.eyeAmount(), amount, 1e-15);
    }
    // The last smoothed eyes are kept for drawing while the lift fades.
    EXPECT_EQ(renderer.smoothedEyes().size(), 2u);
}

TEST(VideoEffectsRendererTest, TargetFollowsOpennessAndHeadPose)
{
    const struct {
        const char* name;
        vision::FaceObservation observation;
        double target;
    } cases[] = {
        {"open, frontal", face(), 0.5},
        // Ratio 0.135 is half-way (o = 0.5); |yaw| 0.375 halves again.
        {"half open, half turned", face(0.135, 0.135, -0.375), 0.5 * 0.5 * 0.5},
        {"blink in one eye", face(0.17, 0.09), 0},
        {"turned away", face(0.17, 0.17, 0.5), 0},
        {"tilted", face(0.17, 0.17, 0, 0.4), 0},
        {"slight tilt is free", face(0.17, 0.17, 0, -0.2), 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The amount carries over between frames, so each case needs a renderer that starts at 0
        // for the one-fifth rule to give the target directly. The half-open case has target 0.125
        // and so reads 0.025.
        auto renderer = rendererWithoutKernel();
        renderer.applyEyeContact(testImage(1000, 1000), c.observation, 0.5);
        // The first frame fades in by a fifth of the target.
        EXPECT_NEAR(renderer.eyeAmount(), c.target * 0.2, 1e-9);
    }
}

TEST(VideoEffectsRendererTest, AFourPixelEyeIsNotUsable)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(1000, 1000);
    renderer.applyEyeContact(image, face(), 0.5);
    const auto eyesBefore = renderer.smoothedEyes();
    // Only the left eye's size differs from the frame before. The frame is handled like one
    // without a face: the stored eyes stay and the amount halves from 0.1 to 0.05.
    renderer.applyEyeContact(image, face(0.17, 0.17, 0, 0, 4), 0.5);
    EXPECT_EQ(renderer.smoothedEyes(), eyesBefore);
    EXPECT_NEAR(renderer.eyeAmount(), 0.1 * 0.5, 1e-12); // fading out towards 0
}

TEST(VideoEffectsRendererTest, SmoothedEyesMoveHalfWayOrJump)
{
    auto renderer = rendererWithoutKernel();
    renderer.updateSmoothedEyes({{100, 100, 40, 8}, {300, 100, 40, 8}});
    renderer.updateSmoothedEyes({{110, 104, 40, 8}, {310, 100, 44, 8}});
    // Position and size are both averaged with the previous value: x is (100 + 110) / 2 = 105 and
    // y is (100 + 104) / 2 = 102. For the second eye the width goes from 40 to 42.
    EXPECT_EQ(renderer.smoothedEyes()[0], (Rect{105, 102, 40, 8}));
    EXPECT_EQ(renderer.smoothedEyes()[1], (Rect{305, 100, 42, 8}));
    // A centre a full eye width away: the eyes jumped, no smoothing.
    const std::vector<Rect> jumped{{147, 102, 40, 8}, {305, 100, 42, 8}};
    // The first eye's centre goes from x 125 to 167, a move of 42 against a width of 40. Averaging
    // would have put its left edge at 126, between the two places.
    renderer.updateSmoothedEyes(jumped);
    EXPECT_EQ(renderer.smoothedEyes(), jumped);
    // A different number of eyes replaces the list.
    renderer.updateSmoothedEyes({{0, 0, 10, 2}});
    EXPECT_EQ(renderer.smoothedEyes().size(), 1u);
}

TEST(VideoEffectsRendererTest, BlurSigmasScaleWithTheFrameWidth)
{
    auto renderer = rendererWithoutKernel();
    // Stripes 4 pixels wide, so that any blur shows.
    auto buffer = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
    for (int y = 0; y < 720; ++y) {
        // Rows are stepped by bytesPerRow(), which may be larger than four bytes times the width.
        std::uint8_t* row = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow();
        for (int x = 0; x < 1280; ++x) {
            // Fills the three colour bytes only; alpha is set apart so that the dark stripes are
            // opaque too.
            std::fill_n(row + 4 * x, 3, std::uint8_t((x / 4) % 2 ? 255 : 0));
            row[4 * x + 3] = 255;
        }
    }
    // The person is the left half of a 256 × 144 mask.
    auto mask = media::PixelBuffer::create(256, 144, media::kPixelFormatOneComponent8);
    for (int y = 0; y < 144; ++y) {
        std::uint8_t* row = mask->baseAddress() + std::size_t(y) * mask->bytesPerRow();
        std::fill_n(row, 128, std::uint8_t(255));
        std::fill_n(row + 128, 128, std::uint8_t(0));
    }
    const imaging::Image image(buffer);
    const auto result = renderer.applyBackgroundBlur(image, mask, 0.5);
    EXPECT_NEAR(renderer.lastBackgroundSigma(), 1280 * 21.5 / 1920, 1e-12); // ≈ 14.33
    EXPECT_NEAR(renderer.lastMaskSigma(), 1.0, 1e-12);
    EXPECT_EQ(result.extent(), image.extent());

    imaging::RenderContext context;
    const auto bitmap = context.createBitmap(result, result.extent());
    ASSERT_TRUE(bitmap);
    // The mask is scaled by 5: its edge at 128 lands at 640. Left of it the
    // person stays sharp, right of it the stripes blur to grey.
    for (int x : {100, 400, 620}) {
        EXPECT_EQ(bitmap->row(360)[4 * x],
                  buffer->baseAddress()[360 * buffer->bytesPerRow() + 4 * std::size_t(x)])
            << x;
    }
    for (int x : {660, 900, 1200}) {
        // Equal shares of 0 and 255 average to 127.5. The tolerance covers what is left of the
        // stripes after the blur.
        EXPECT_NEAR(bitmap->row(360)[4 * x], 128, 12) << x;
    }
}

TEST(VideoEffectsRendererTest, AMaskWithoutPixelsLeavesTheImage)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(64, 36);
    // Without a mask nothing tells person from background, so the result is the input itself and
    // not a picture blurred all over.
    EXPECT_TRUE(renderer.applyBackgroundBlur(image, nullptr, 0.5).isSameImage(image));
}

TEST(VideoEffectsRendererTest, WarmthAloneSkipsTheColourControls)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(64, 36);
    VideoEffects effects;
    effects.warmth = 0.5;
    const auto result = renderer.applyColorAdjustments(image, effects);
    ASSERT_EQ(result.operationName(), "CITemperatureAndTint");
    // Warmth 0.5 lowers the target neutral by 1000 from the fixed 6500.
    EXPECT_EQ(result.parameters().vector(imaging::kInputTargetNeutralKey),
              imaging::Vector(5500, 0));
    EXPECT_EQ(result.parameters().vector(imaging::kInputNeutralKey), imaging::Vector(6500, 0));
    // The only input being the original image proves that no colour-controls step sits in between.
    ASSERT_EQ(result.inputs().size(), 1u);
    EXPECT_TRUE(result.inputs()[0].isSameImage(image));

    effects.warmth = 0;
    effects.contrast = 1.2;
    const auto controlled = renderer.applyColorAdjustments(image, effects);
    // The name belongs to the last step applied, so this also shows that a warmth of 0 adds no
    // temperature step after the controls.
    EXPECT_EQ(controlled.operationName(), "CIColorControls");
    EXPECT_EQ(controlled.parameters().number(imaging::kInputContrastKey), 1.2);
}

TEST(VideoEffectsRendererTest, TheKernelDrawsOnlyAboveTheThreshold)
{
    VideoEffectsRenderer renderer(ORVELLO_EYELIFT_KERNEL);
    ASSERT_TRUE(renderer.hasEyeKernel());
    const auto image = testImage(1000, 1000);
    const auto drawn = renderer.applyEyeContact(image, face(), 0.5);
    EXPECT_FALSE(drawn.isSameImage(image));
    EXPECT_EQ(drawn.extent(), image.extent());
    // One vector for each eye, followed by the lift amount.
    ASSERT_EQ(renderer.lastKernelArguments().size(), 3u);
    const auto& left = std::get<imaging::Vector>(renderer.lastKernelArguments()[0]);
    // The eye spans x 300 to 340 and y 500 to 506.8. The vector holds its middle x, lower edge,
    // width and upper edge, so the last number is a coordinate and not a height.
    EXPECT_EQ(left, imaging::Vector(320, 500, 40, 506.8));
    EXPECT_EQ(std::get<double>(renderer.lastKernelArguments()[2]), 0.1);

    for (int i = 0; i < 3; ++i) { // 0.05, 0.025, 0.0125: still drawn
        EXPECT_FALSE(renderer.applyEyeContact(image, std::nullopt, 0.5).isSameImage(image));
    }
    EXPECT_GT(renderer.eyeAmount(), 0.01);
    // This frame halves 0.0125 to 0.00625, below the limit of 0.01, so the next one must return
    // the input untouched although the amount is still above 0.
    renderer.applyEyeContact(image, std::nullopt, 0.5);
    ASSERT_LE(renderer.eyeAmount(), 0.01);
    EXPECT_TRUE(renderer.applyEyeContact(image, std::nullopt, 0.5).isSameImage(image));
}

namespace {
// The image under a crop step, or the image itself.
imaging::Image withoutCrop(const imaging::Image& image)
{
    // Looks through one crop at most, so tests can name the step beneath whether or not the crop
    // was kept.
    return image.operationName() == "crop" ? image.inputs().at(0) : image;
}
} // namespace

TEST(VideoEffectsRendererTest, TheWarpReadsOnePixelSidewaysAndTheMarginUpAndDown)
{
    VideoEffectsRenderer renderer(ORVELLO_EYELIFT_KERNEL);
    ASSERT_TRUE(renderer.hasEyeKernel());
    const auto image = testImage(1000, 1000);
    const auto drawn = renderer.applyEyeContact(image, face(0.17, 0.17, 0, 0, 50), 0.5);
    // warp(clamped image), cropped to the extent (a crop that cuts nothing
    // leaves no step of its own)
    const auto warp = withoutCrop(drawn);
    ASSERT_EQ(warp.operationName(), "warp:eyeLift");
    ASSERT_EQ(warp.inputs().size(), 1u);
    const auto clamped = warp.inputs()[0];
    // Clamping repeats the edge pixels without end, so a warp that reads past the border still
    // finds colour there.
    EXPECT_TRUE(imaging::isInfinite(clamped.extent()));
    // The wider eye is 50 pixels: p = 50 × 0.12 × 2 + 2 = 14.
    const auto region = warp.regionOfInterest(clamped, Rect{300, 480, 100, 40});
    ASSERT_TRUE(region);
    EXPECT_NEAR(region->minX(), 299, 1e-9);
    EXPECT_NEAR(region->maxX(), 401, 1e-9);
    EXPECT_NEAR(region->minY(), 480 - 14, 1e-9);
    EXPECT_NEAR(region->maxY(), 520 + 14, 1e-9);
}

TEST(VideoEffectsRendererTest, TheMaskIsScaledToTheFrame)
{
    auto renderer = rendererWithoutKernel();
    auto mask = media::PixelBuffer::create(256, 144, media::kPixelFormatOneComponent8);
    std::fill_n(mask->baseAddress(), mask->dataSize(), std::uint8_t(255));
    const auto result = renderer.applyBackgroundBlur(testImage(1280, 720), mask, 0.5);
    // blend, cropped to the extent; the blend's mask is
    // crop(blur(clamp(transform(mask)))).
    const auto blend = withoutCrop(result);
    ASSERT_EQ(blend.operationName(), "CIBlendWithMask");
    auto softMask = blend.parameters().image(imaging::kInputMaskImageKey);
    ASSERT_TRUE(softMask);
    imaging::Image step = *softMask;
    // Follows the first input of each step down to the transform. It also ends at a step without
    // inputs, so a chain that lacks a transform fails the assertion below and does not loop
    // forever.
    while (step.operationName() != "transform" && !step.inputs().empty()) {
        step = step.inputs()[0];
    }
    ASSERT_EQ(step.operationName(), "transform");
    // 1280 / 256 and 720 / 144 are both 5.
    EXPECT_EQ(step.parameters().transform("inputTransform"), imaging::AffineTransform::scale(5, 5));
}

TEST(VideoEffectsRendererTest, ValuesThatAreNotNumbersChangeNothingForGood)
{
    auto renderer = rendererWithoutKernel();
    const auto image = testImage(1000, 1000);
    renderer.applyEyeContact(image, face(), std::nan(""));
    // Each amount is blended from the one before, so a stored NaN would stay for good. The next
    // call proves the state is still usable by giving the normal first step of 0.1.
    EXPECT_EQ(renderer.eyeAmount(), 0);
    renderer.applyEyeContact(image, face(), 0.5);
    EXPECT_NEAR(renderer.eyeAmount(), 0.1, 1e-12);

    VideoEffects effects;
    effects.brightness = std::nan("");
    effects.warmth = std::numeric_limits<double>::infinity();
    // Non-finite values still count as adjustments here, so it is applyColorAdjustments() that has
    // to leave out each filter with such a value.
    EXPECT_TRUE(effects.hasColorAdjustments());
    const auto coloured = renderer.applyColorAdjustments(image, effects);
    EXPECT_TRUE(coloured.isSameImage(image));
    // The other filter still applies.
    effects.warmth = 0.5;
    // Brightness is still NaN at this point: only the colour controls are left out, and the
    // temperature step is judged by its own value.
    EXPECT_EQ(renderer.applyColorAdjustments(image, effects).operationName(),
              "CITemperatureAndTint");
}
