#include "ImagingTestSupport.h"
#include "imaging/AffineTransform.h"
#include "imaging/FilterParameters.h"
#include "imaging/Image.h"

#include <gtest/gtest.h>

namespace orvello::imaging {
namespace {

using testing::makeBitmap;
using testing::Rendered;

// Every pixel tells where it is: B = x, G = y, R = 100.
cv::Vec4b coordinates(int x, int y)
{
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 100, 255};
}

class ImageGeometryTest : public ::testing::Test {
protected:
    Bitmap bitmap_ = makeBitmap(64, 48, coordinates);
    Image image_{bitmap_};
};

TEST_F(ImageGeometryTest, SourceHasItsSizeAsExtent)
{
    EXPECT_EQ(image_.extent(), (Rect{0, 0, 64, 48}));
    EXPECT_EQ(image_.operationName(), "source");
    EXPECT_TRUE(Image().isEmpty());
    EXPECT_TRUE(
        Image().croppedTo(Rect{0, 0, 5, 5}).transformed(AffineTransform::scale(2, 2)).isEmpty());
}

TEST_F(ImageGeometryTest, CropKeepsPixelsWhoseCentresAreInside)
{
    const Image cropped = image_.croppedTo(Rect{10.4, 5, 20.2, 100});
    EXPECT_DOUBLE_EQ(cropped.extent().minX(), 10.4);
    EXPECT_DOUBLE_EQ(cropped.extent().maxX(), 30.6);
    EXPECT_DOUBLE_EQ(cropped.extent().minY(), 5);
    EXPECT_DOUBLE_EQ(cropped.extent().maxY(), 48);
    const Rendered out(cropped, Rect{0, 0, 64, 48});
    EXPECT_EQ(out.at(9, 20), (cv::Vec4b{0, 0, 0, 0})); // centre 9.5 < 10.4
    EXPECT_EQ(out.at(10, 20), coordinates(10, 20));    // centre 10.5 inside
    EXPECT_EQ(out.at(30, 20), coordinates(30, 20));    // centre 30.5 < 30.6
    EXPECT_EQ(out.at(31, 20), (cv::Vec4b{0, 0, 0, 0}));
    EXPECT_EQ(out.at(20, 4), (cv::Vec4b{0, 0, 0, 0}));
    EXPECT_EQ(out.at(20, 5), coordinates(20, 5));
    // Crops of crops intersect; a crop that cuts nothing keeps the image.
    EXPECT_DOUBLE_EQ(cropped.croppedTo(Rect{0, 0, 15, 15}).extent().maxX(), 15);
    EXPECT_DOUBLE_EQ(cropped.croppedTo(Rect{0, 0, 15, 15}).extent().minX(), 10.4);
    EXPECT_TRUE(image_.croppedTo(Rect{-1, -1, 100, 100}).isSameImage(image_));
    EXPECT_TRUE(image_.croppedTo(Rect{100, 100, 5, 5}).isEmpty());
}

TEST_F(ImageGeometryTest, IntegerTranslationMovesPixelsExactly)
{
    const Image moved = image_.transformed(AffineTransform::translation(-10, 7));
    EXPECT_EQ(moved.extent(), (Rect{-10, 7, 64, 48}));
    const Rendered out(moved, Rect{-10, 7, 64, 48});
    EXPECT_EQ(out.at(0, 0), coordinates(0, 0));
    EXPECT_EQ(out.at(63, 47), coordinates(63, 47));
    EXPECT_EQ(out.at(25, 13), coordinates(25, 13));
}

TEST_F(ImageGeometryTest, ConsecutiveTransformsFoldIntoOne)
{
    const Image folded = image_.transformed(AffineTransform::translation(-3, 0))
                             .transformed(AffineTransform::scale(2, 2))
                             .transformed(AffineTransform::scale(-1, 1));
    EXPECT_EQ(folded.operationName(), "transform");
    ASSERT_EQ(folded.inputs().size(), 1u);
    EXPECT_TRUE(folded.inputs()[0].isSameImage(image_));
    EXPECT_EQ(*folded.parameters().transform("inputTransform"),
              (AffineTransform{-2, 0, 0, 2, 6, 0}));
    // A transform and its inverse cancel.
    const Image back = image_.transformed(AffineTransform::scale(2, 2))
                           .transformed(AffineTransform::scale(0.5, 0.5));
    EXPECT_TRUE(back.isSameImage(image_));
    EXPECT_TRUE(image_.transformed(AffineTransform::scale(0, 1)).isEmpty());
}

TEST_F(ImageGeometryTest, ScalingSamplesBilinearlyAtPixelCentres)
{
    // A horizontal ramp B = 4x scaled by 2: output pixel i has its centre at
    // i + 0.5, which comes from input position (i + 0.5) / 2, between the
    // centres of input pixels.
    const Bitmap ramp = makeBitmap(32, 4, [](int x, int) {
        return cv::Vec4b{static_cast<std::uint8_t>(4 * x), 0, 0, 255};
    });
    const Image doubled = Image(ramp).transformed(AffineTransform::scale(2, 2));
    EXPECT_EQ(doubled.extent(), (Rect{0, 0, 64, 8}));
    const Rendered out(doubled, Rect{0, 0, 64, 8});
    for (int i = 2; i < 60; ++i) {
        const double expected = 4 * ((i + 0.5) / 2 - 0.5);
        EXPECT_NEAR(out.at(i, 3)[0], expected, 1.0) << i;
    }
}

TEST_F(ImageGeometryTest, CropTranslateScaleAndMirrorRenderInOnePass)
{
    // The frame path: crop (16, 8, 32, 24), move it to the origin, scale it
    // to 128 x 72, mirror it. Output pixel (X, Y) shows input position
    // (16 + (128 - X) / 4, 8 + Y / 3).
    const Rect crop{16, 8, 32, 24};
    const Image framed =
        image_.croppedTo(crop)
            .transformed(AffineTransform::translation(-crop.x, -crop.y))
            .transformed(AffineTransform::scale(128 / crop.width, 72 / crop.height))
            .transformed(AffineTransform::translation(-128, 0))
            .transformed(AffineTransform::scale(-1, 1));
    EXPECT_EQ(framed.operationName(), "transform");
    EXPECT_EQ(framed.extent(), (Rect{0, 0, 128, 72}));
    const Rendered out(framed, Rect{0, 0, 128, 72});
    for (int y = 0; y < 72; y += 7) {
        for (int x = 0; x < 128; x += 5) {
            const double sourceX = 16 + (128 - (x + 0.5)) / 4 - 0.5; // B = x of pixel centres
            const double sourceY = 8 + (y + 0.5) / 3 - 0.5;
            const cv::Vec4b pixel = out.at(x, y);
            EXPECT_NEAR(pixel[0], std::clamp(sourceX, 16.0, 47.0), 0.6) << x << "," << y;
            EXPECT_NEAR(pixel[1], std::clamp(sourceY, 8.0, 31.0), 0.6) << x << "," << y;
            EXPECT_EQ(pixel[3], 255); // the crop edge stays opaque
        }
    }
}

TEST_F(ImageGeometryTest, ClampRepeatsTheEdgesOfWhatItClamps)
{
    const Image clamped = image_.clampedToExtent();
    EXPECT_TRUE(isInfinite(clamped.extent()));
    const Rendered out(clamped, Rect{-5, -5, 74, 58});
    EXPECT_EQ(out.at(0, 0), coordinates(0, 0));     // (-5, -5): the corner
    EXPECT_EQ(out.at(73, 30), coordinates(63, 25)); // right of the image
    EXPECT_EQ(out.at(20, 57), coordinates(15, 47)); // above it
    // Far away, the nearest edge pixel still answers.
    EXPECT_EQ(Rendered(clamped, Rect{1000, 20, 2, 1}).at(0, 0), coordinates(63, 20));

    // A clamped crop repeats the crop's edge pixels, not the pixels beyond.
    const Image clampedCrop = image_.croppedTo(Rect{10, 10, 5, 5}).clampedToExtent();
    EXPECT_EQ(Rendered(clampedCrop, Rect{30, 12, 1, 1}).at(0, 0), coordinates(14, 12));
    EXPECT_EQ(Rendered(clampedCrop, Rect{0, 0, 1, 1}).at(0, 0), coordinates(10, 10));
    // So does a transform of it.
    const Image shifted = clampedCrop.transformed(AffineTransform::translation(0.5, 0));
    EXPECT_EQ(Rendered(shifted, Rect{40, 12, 1, 1}).at(0, 0), coordinates(14, 12));
    EXPECT_TRUE(clamped.clampedToExtent().isSameImage(clamped));
}

TEST_F(ImageGeometryTest, RegionOfInterestFollowsTheRecipe)
{
    const Image clamped = image_.clampedToExtent();
    const Image blurred = clamped.gaussianBlurred(2).croppedTo(image_.extent());
    const auto region = blurred.regionOfInterest(clamped, Rect{10, 10, 4, 4});
    ASSERT_TRUE(region);
    EXPECT_LE(region->minX(), 10 - 6);
    EXPECT_GE(region->maxX(), 14 + 6);
    EXPECT_FALSE(blurred.regionOfInterest(Image(bitmap_), Rect{10, 10, 4, 4}));
    const Image scaled = image_.transformed(AffineTransform::scale(2, 2));
    EXPECT_EQ(*scaled.regionOfInterest(image_, Rect{20, 20, 10, 10}), (Rect{9, 9, 7, 7}));
}

} // namespace
} // namespace orvello::imaging
