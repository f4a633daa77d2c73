/*
 * Renders small synthetic images through the colour and mask filters and compares the pixels with
 * formulas worked out here on the CPU. applyingFilter yields an optional Image that describes the
 * operation, and Rendered turns such an image into pixels that can be read back. Neutral settings
 * have to return the input image itself, chained filters have to match separate passes, and
 * unusable parameters have to give an empty optional. Pixels are in blue, green, red, alpha order
 * throughout.
 */
#include "ImagingTestSupport.h"
#include "imaging/FilterParameters.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace orvello::imaging {
namespace {

using testing::makeBitmap;
using testing::Rendered;

// 16 x 16 pixels covering the colour cube coarsely, plus pure greys.
Bitmap palette()
{
    return makeBitmap(16, 16, [](int x, int y) {
        const int index = y * 16 + x;
        if (y >= 14) {
            // Rows 14 and 15 hold indices 224 to 255, so the greys run from 0 to 248 in steps of
            // 8.
            const auto grey = static_cast<std::uint8_t>((index - 224) * 8);
            return cv::Vec4b{grey, grey, grey, 255};
        }
        // The multipliers are odd and so share no factor with 256, which means that within a
        // channel no level repeats over the 224 coloured pixels.
        return cv::Vec4b{static_cast<std::uint8_t>((index * 37) % 256),
                         static_cast<std::uint8_t>((index * 91) % 256),
                         static_cast<std::uint8_t>((index * 53) % 256), 255};
    });
}

std::optional<Image> colorControls(const Image& image, double brightness, double contrast,
                                   double saturation)
{
    return image.applyingFilter("CIColorControls",
                                {{std::string(kInputBrightnessKey), brightness},
                                 {std::string(kInputContrastKey), contrast},
                                 {std::string(kInputSaturationKey), saturation}});
}

std::optional<Image> temperature(const Image& image, double neutral, double target)
{
    // The first component is the colour temperature and the second the tint, which stays at 0 in
    // these tests.
    return image.applyingFilter("CITemperatureAndTint",
                                {{std::string(kInputNeutralKey), Vector(neutral, 0)},
                                 {std::string(kInputTargetNeutralKey), Vector(target, 0)}});
}

double srgbToLinear(double v)
{
    // Decodes an sRGB value in 0 to 1 to linear light, with a straight segment near black; 0.5
    // becomes about 0.214. Luminance weights hold for linear values, so the warmth test needs
    // this.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

TEST(ColorFilterTest, NeutralValuesAreTheIdentity)
{
    const Image image(palette());
    const auto controls = colorControls(image, 0, 1, 1);
    ASSERT_TRUE(controls);
    // Not just equal pixels: a neutral filter adds no operation to the image at all.
    EXPECT_TRUE(controls->isSameImage(image));
    const auto warmth = temperature(image, 6500, 6500);
    ASSERT_TRUE(warmth);
    EXPECT_TRUE(warmth->isSameImage(image));
    // Left-out parameters take defaults, and those have to be the neutral ones.
    const auto defaults = image.applyingFilter("CIColorControls", {});
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->isSameImage(image));
    // Rendered, the image comes back bit for bit.
    const Rendered out(*warmth, image.extent());
    EXPECT_EQ(cv::norm(out.bitmap().mat(), palette().mat(), cv::NORM_INF), 0);
    // Barely off neutral: a real filter, and it hardly changes anything.
    const auto almost = colorControls(image, 0, 1.0000001, 1);
    ASSERT_TRUE(almost);
    EXPECT_EQ(almost->operationName(), "CIColorControls");
    // NORM_INF is the largest difference in any channel, so no pixel may be off by more than one
    // level.
    EXPECT_LE(
        cv::norm(Rendered(*almost, image.extent()).bitmap().mat(), palette().mat(), cv::NORM_INF),
        1);
}

TEST(ColorFilterTest, ColorControlsFollowTheirFormulas)
{
    // saturation: mix with Rec. 709 luma; brightness: added; contrast:
    // around mid grey, in that order, on the encoded values.
    struct Case {
        double brightness, contrast, saturation;
    };
    const Bitmap source = palette();
    const Image image(source);
    // One setting at a time in both directions, then all three together, which is the case that
    // would show a wrong order of steps.
    for (const Case c : {Case{0.2, 1, 1}, Case{-0.3, 1, 1}, Case{0, 1.4, 1}, Case{0, 0.7, 1},
                         Case{0, 1, 0}, Case{0, 1, 2}, Case{0.1, 1.2, 0.5}}) {
        const auto filtered = colorControls(image, c.brightness, c.contrast, c.saturation);
        ASSERT_TRUE(filtered);
        const Rendered out(*filtered, image.extent());
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 16; ++column) {
                const cv::Vec4b in = source.mat().at<cv::Vec4b>(row, column);
                const cv::Vec4b got = out.bitmap().mat().at<cv::Vec4b>(row, column);
                // Luma needs all three colours of the pixel, so they are read before the loop over
                // single channels.
                const double r = in[2] / 255.0, g = in[1] / 255.0, b = in[0] / 255.0;
                const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                for (int channel = 0; channel < 3; ++channel) {
                    const double value = in[channel] / 255.0;
                    // Saturation 0 leaves just the luma, 1 the value itself, and 2 doubles its
                    // distance from the luma.
                    double v = luma + (value - luma) * c.saturation;
                    v += c.brightness;
                    // For a grey of 0.6 with 0.1, 1.2 and 0.5, the saturation step changes
                    // nothing, brightness gives 0.7 and contrast 0.74, which is level 188.7.
                    v = (v - 0.5) * c.contrast + 0.5;
                    // Clamping comes last, so intermediate values may leave 0 to 1 and come back.
                    // One level of tolerance covers rounding to 8 bits.
                    EXPECT_NEAR(got[channel], std::clamp(v, 0.0, 1.0) * 255, 1.0)
                        << c.brightness << " " << c.contrast << " " << c.saturation;
                }
                EXPECT_EQ(got[3], 255);
            }
        }
    }
}

TEST(ColorFilterTest, PositiveWarmthLooksWarmerAndNegativeCooler)
{
    // The frame path's warmth w asks for a target of 6500 − 2000 w.
    const Bitmap greys = makeBitmap(6, 1, [](int x, int) {
        // Levels 40 to 240 stay clear of black and white, so a channel has room to move up as well
        // as down.
        const auto level = static_cast<std::uint8_t>(40 + 40 * x);
        return cv::Vec4b{level, level, level, 255};
    });
    const Image image(greys);
    // Target 4500 stands for warmth 1 and 8500 for warmth -1.
    const Rendered warm(*temperature(image, 6500, 4500), image.extent());
    const Rendered cool(*temperature(image, 6500, 8500), image.extent());
    for (int x = 0; x < 6; ++x) {
        const cv::Vec4b in = greys.mat().at<cv::Vec4b>(0, x);
        const cv::Vec4b w = warm.at(x, 0), c = cool.at(x, 0);
        // Warm: red and yellow (red + green over blue) up, blue down.
        EXPECT_GT(w[2], in[2]) << x;
        EXPECT_LT(w[0], in[0]) << x;
        EXPECT_GT(w[2] + w[1], 2 * w[0]) << x;
        EXPECT_GT(w[2], w[1]) << x;
        // Cool: the other way round.
        EXPECT_LT(c[2], in[2]) << x;
        EXPECT_GT(c[0], in[0]) << x;
        // Brightness roughly kept: the luminance of a grey moves little.
        const double before = srgbToLinear(in[1] / 255.0);
        const double after = 0.2126 * srgbToLinear(w[2] / 255.0) +
                             0.7152 * srgbToLinear(w[1] / 255.0) +
                             0.0722 * srgbToLinear(w[0] / 255.0);
        // The allowance has a fixed part for dark greys and one that grows with the level: a
        // luminance of 0.5 may move by 0.045.
        EXPECT_NEAR(after, before, 0.03 + 0.03 * before) << x;
    }
    // Stronger warmth, stronger effect.
    const Rendered warmer(*temperature(image, 6500, 3500), image.extent());
    // Red minus blue measures the warmth, here on the grey of level 40 + 40 * 3 = 160.
    EXPECT_GT(warmer.at(3, 0)[2] - warmer.at(3, 0)[0], warm.at(3, 0)[2] - warm.at(3, 0)[0]);
}

TEST(ColorFilterTest, FiltersInARowRenderAsTheirComposition)
{
    const Image image(palette());
    const auto controls = colorControls(image, 0.1, 1.2, 0.8);
    ASSERT_TRUE(controls);
    const auto both = temperature(*controls, 6500, 5000);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->operationName(), "CITemperatureAndTint");
    ASSERT_EQ(both->inputs().size(), 1u);
    // The last filter applied is the outermost node, and the earlier one is reached as its input.
    EXPECT_EQ(both->inputs()[0].operationName(), "CIColorControls");
    // Rendering the first filter to pixels and applying the second to those
    // gives the same picture as the fused pass, within rounding.
    const Rendered first(*controls, image.extent());
    const Image intermediate(first.bitmap());
    const Rendered twoPasses(*temperature(intermediate, 6500, 5000), image.extent());
    const Rendered fused(*both, image.extent());
    // The two-pass route rounds to 8 bits once more in the middle, and the second filter can
    // enlarge that error, hence two levels instead of one.
    EXPECT_LE(cv::norm(twoPasses.bitmap().mat(), fused.bitmap().mat(), cv::NORM_INF), 2);
}

TEST(ColorFilterTest, BadParametersAndUnknownFiltersGiveNothing)
{
    const Image image(palette());
    EXPECT_FALSE(image.applyingFilter("CINoSuchFilter", {}));
    // A vector where a number is expected; further down come NaN, a number for a vector, and a
    // mask blend whose images are absent or of the wrong type.
    EXPECT_FALSE(image.applyingFilter("CIColorControls",
                                      {{std::string(kInputBrightnessKey), Vector(1, 2)}}));
    EXPECT_FALSE(colorControls(image, std::nan(""), 1, 1));
    EXPECT_FALSE(
        image.applyingFilter("CITemperatureAndTint", {{std::string(kInputNeutralKey), 6500.0}}));
    EXPECT_FALSE(image.applyingFilter("CIBlendWithMask", {}));
    EXPECT_FALSE(image.applyingFilter("CIBlendWithMask", {{std::string(kInputMaskImageKey), 1.0}}));
}

TEST(ColorFilterTest, BlendWithMaskMixesByTheMask)
{
    const Image input(testing::solidBitmap(8, 1, {200, 100, 0, 255}));
    const Image background(testing::solidBitmap(8, 1, {0, 100, 200, 255}));
    const Bitmap maskBitmap = [] {
        Bitmap b(8, 1, Bitmap::Format::Gray);
        const std::uint8_t levels[8] = {0, 255, 128, 64, 0, 255, 255, 0};
        // Fully off, fully on and two levels between; the eight bytes fill the single row exactly.
        std::copy(levels, levels + 8, b.row(0));
        return b;
    }();
    const auto blended = input.applyingFilter(
        "CIBlendWithMask", {{std::string(kInputBackgroundImageKey), background},
                            {std::string(kInputMaskImageKey), Image(maskBitmap)}});
    ASSERT_TRUE(blended);
    const Rendered out(*blended, Rect{0, 0, 8, 1});
    // Mask 0 shows the background and 255 the input.
    EXPECT_EQ(out.at(0, 0), (cv::Vec4b{0, 100, 200, 255}));
    EXPECT_EQ(out.at(1, 0), (cv::Vec4b{200, 100, 0, 255}));
    // Mask 128 gives 200 * 128 / 255 = 100.4 in blue and 200 * 127 / 255 = 99.6 in red, both
    // rounding to 100.
    EXPECT_EQ(out.at(2, 0), (cv::Vec4b{100, 100, 100, 255}));
    // Mask 64 gives 50.2 in blue and 149.8 in red.
    EXPECT_EQ(out.at(3, 0), (cv::Vec4b{50, 100, 150, 255}));
}

} // namespace
} // namespace orvello::imaging
