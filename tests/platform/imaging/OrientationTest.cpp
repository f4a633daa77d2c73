// One end-to-end check of the bottom-left origin: memory rows run top-down,
// image coordinates run bottom-up, and every step (source, crop, transform,
// mirror, mask, warp, render into a buffer, bitmap) agrees on which is which.
#include "imaging/AffineTransform.h"
#include "imaging/FilterParameters.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"
#include "imaging/WarpKernel.h"
#include "media/PixelBuffer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace orvello::imaging {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Memory: top-left red, top-right green, bottom-left blue, bottom-right white.
const std::uint8_t kRed[4] = {0, 0, 255, 255};
const std::uint8_t kGreen[4] = {0, 255, 0, 255};
const std::uint8_t kBlue[4] = {255, 0, 0, 255};
const std::uint8_t kWhite[4] = {255, 255, 255, 255};
const std::uint8_t kClear[4] = {0, 0, 0, 0};

const std::uint8_t* pixelAt(const media::PixelBuffer& buffer, int memoryRow, int column)
{
    return buffer.baseAddress() + memoryRow * buffer.bytesPerRow() + column * 4;
}

bool isColour(const std::uint8_t* pixel, const std::uint8_t* colour)
{
    return std::memcmp(pixel, colour, 4) == 0;
}

// Upwards by 4 pixels: each output position samples 4 pixels lower.
int liftByFour(const OrvelloWarpArguments*, const OrvelloWarpPoint* destination,
               OrvelloWarpPoint* source, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        source[i] = {destination[i].x, destination[i].y - 4};
    }
    return 0;
}

class OrientationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame_ = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat32BGRA);
        output_ = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat32BGRA);
        ASSERT_TRUE(frame_ && output_);
        for (int row = 0; row < kHeight; ++row) {
            for (int column = 0; column < kWidth; ++column) {
                const bool top = row < kHeight / 2;
                const bool left = column < kWidth / 2;
                const std::uint8_t* colour = top ? (left ? kRed : kGreen) : (left ? kBlue : kWhite);
                std::memcpy(frame_->baseAddress() + row * frame_->bytesPerRow() + column * 4,
                            colour, 4);
            }
        }
    }

    // The frame path: crop, move to the origin, scale to the output, mirror.
    Image framed(const Rect& crop, bool mirrored) const
    {
        Image image =
            Image(frame_)
                .croppedTo(crop)
                .transformed(AffineTransform::translation(-crop.x, -crop.y))
                .transformed(AffineTransform::scale(kWidth / crop.width, kHeight / crop.height));
        if (mirrored) {
            image = image.transformed(AffineTransform::translation(-kWidth, 0))
                        .transformed(AffineTransform::scale(-1, 1));
        }
        return image;
    }

    media::PixelBufferRef frame_;
    media::PixelBufferRef output_;
    RenderContext context_;
};

TEST_F(OrientationTest, BottomLeftOfTheImageIsTheLastMemoryRows)
{
    // Rect (0, 0, 32, 24) is the lower-left quarter: memory's bottom-left, blue.
    ASSERT_TRUE(context_.render(framed(Rect{0, 0, 32, 24}, false), *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 0, 0), kBlue));
    EXPECT_TRUE(isColour(pixelAt(*output_, kHeight - 1, kWidth - 1), kBlue));

    // The upper-right quarter is memory's top-right, green.
    ASSERT_TRUE(context_.render(framed(Rect{32, 24, 32, 24}, false), *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 10, 10), kGreen));

    // The whole frame unchanged, then mirrored: left and right swap, top stays top.
    ASSERT_TRUE(context_.render(framed(Rect{0, 0, kWidth, kHeight}, false), *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 0, 0), kRed));
    EXPECT_TRUE(isColour(pixelAt(*output_, kHeight - 1, kWidth - 1), kWhite));
    ASSERT_TRUE(context_.render(framed(Rect{0, 0, kWidth, kHeight}, true), *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 0, 0), kGreen));
    EXPECT_TRUE(isColour(pixelAt(*output_, 0, kWidth - 1), kRed));
    EXPECT_TRUE(isColour(pixelAt(*output_, kHeight - 1, 0), kWhite));

    // The preview bitmap of the output: row 0 is the top row.
    const auto bitmap = context_.createBitmap(Image(output_), Rect{0, 0, kWidth, kHeight});
    ASSERT_TRUE(bitmap);
    EXPECT_TRUE(isColour(bitmap->row(0), kGreen));
    EXPECT_TRUE(isColour(bitmap->row(kHeight - 1), kWhite));
}

TEST_F(OrientationTest, MaskRowsRunTheSameWayAsTheFrame)
{
    // A mask whose top memory half is white keeps the top half of the frame.
    auto mask = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormatOneComponent8);
    ASSERT_TRUE(mask);
    for (int row = 0; row < kHeight; ++row) {
        std::memset(mask->baseAddress() + row * mask->bytesPerRow(), row < kHeight / 2 ? 255 : 0,
                    kWidth);
    }
    const Image maskImage(mask);
    EXPECT_EQ(maskImage.extent(), (Rect{0, 0, kWidth, kHeight}));
    const auto blended = Image(frame_).applyingFilter(
        "CIBlendWithMask", {{std::string(kInputMaskImageKey), maskImage}});
    ASSERT_TRUE(blended);
    ASSERT_TRUE(context_.render(*blended, *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 0, 0), kRed));
    EXPECT_TRUE(isColour(pixelAt(*output_, kHeight - 1, 0), kClear));
}

TEST_F(OrientationTest, WarpPositionsAreBottomUp)
{
    // Sampling 4 pixels lower shows content 4 pixels higher: the boundary
    // between the top and bottom halves (memory row 24) moves up to row 20.
    const WarpKernel kernel = WarpKernel::fromFunctions("lift", liftByFour);
    const Image source = Image(frame_).clampedToExtent();
    const auto lifted = kernel.apply(Rect{0, 0, kWidth, kHeight},
                                     [](int, const Rect& r) {
                                         return Rect{r.x, r.y - 5, r.width, r.height + 5};
                                     },
                                     source, {});
    ASSERT_TRUE(lifted);
    ASSERT_TRUE(context_.render(*lifted, *output_));
    EXPECT_TRUE(isColour(pixelAt(*output_, 19, 0), kRed));
    EXPECT_TRUE(isColour(pixelAt(*output_, 20, 0), kBlue));
    EXPECT_TRUE(isColour(pixelAt(*output_, kHeight - 1, 0), kBlue));
}

TEST_F(OrientationTest, AnImageMayBeRenderedIntoTheBufferItReads)
{
    // Mirrored into its own buffer: every pixel is read before it is
    // overwritten, so the halves swap cleanly.
    const Image mirrored = Image(frame_)
                               .transformed(AffineTransform::translation(-kWidth, 0))
                               .transformed(AffineTransform::scale(-1, 1));
    ASSERT_TRUE(context_.render(mirrored, *frame_));
    EXPECT_TRUE(isColour(pixelAt(*frame_, 0, 0), kGreen));
    EXPECT_TRUE(isColour(pixelAt(*frame_, 0, kWidth - 1), kRed));
    EXPECT_TRUE(isColour(pixelAt(*frame_, kHeight - 1, 0), kWhite));
    EXPECT_TRUE(isColour(pixelAt(*frame_, kHeight - 1, kWidth - 1), kBlue));
}

} // namespace
} // namespace orvello::imaging
