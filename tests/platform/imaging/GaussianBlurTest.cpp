#include "ImagingTestSupport.h"
#include "imaging/AffineTransform.h"
#include "imaging/FilterParameters.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <random>
#include <string>

namespace orvello::imaging {
namespace {

// A frame-sized test picture with detail at every scale: soft gradients,
// hard-edged blocks of random colour and fine noise.
cv::Mat testPicture(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC4);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 255);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            picture.at<cv::Vec4b>(row, column) = {static_cast<std::uint8_t>(column * 255 / width),
                                                  static_cast<std::uint8_t>(row * 255 / height),
                                                  128, 255};
        }
    }
    std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1), size(4, 160);
    for (int i = 0; i < 120; ++i) {
        const cv::Rect block(x(random), y(random), size(random), size(random));
        picture(block & cv::Rect(0, 0, width, height))
            .setTo(cv::Scalar(level(random), level(random), level(random), 255));
    }
    cv::Mat noise(height, width, CV_8UC4);
    cv::randu(noise, cv::Scalar(0, 0, 0, 0), cv::Scalar(24, 24, 24, 1));
    picture += noise;
    return picture;
}

// The exact full-resolution Gaussian in floating point, edges repeated.
cv::Mat exactGaussian(const cv::Mat& picture, double sigma)
{
    cv::Mat wide, blurred;
    picture.convertTo(wide, CV_32F);
    const int radius = static_cast<int>(std::ceil(4 * sigma));
    cv::GaussianBlur(wide, blurred, cv::Size(2 * radius + 1, 2 * radius + 1), sigma, sigma,
                     cv::BORDER_REPLICATE);
    return blurred;
}

struct Difference {
    double mean = 0;
    double maximum = 0;
};

Difference compare(const cv::Mat& rendered, const cv::Mat& exact)
{
    cv::Mat wide, difference;
    rendered.convertTo(wide, CV_32F);
    cv::absdiff(wide, exact, difference);
    Difference result;
    const cv::Scalar mean = cv::mean(difference);
    result.mean = std::max({mean[0], mean[1], mean[2]});
    cv::minMaxLoc(difference.reshape(1), nullptr, &result.maximum);
    return result;
}

cv::Mat renderBlur(const cv::Mat& picture, double sigma, const Rect& rect)
{
    const Image image(Bitmap{picture});
    const Image blurred = image.clampedToExtent().gaussianBlurred(sigma).croppedTo(image.extent());
    return RenderContext().createBitmap(blurred, rect)->mat().clone();
}

struct SigmaCase {
    double sigma;
    double meanLimit;
    double maximumLimit;
};

void PrintTo(const SigmaCase& c, std::ostream* out)
{
    *out << "sigma " << c.sigma;
}

class GaussianAccuracyTest : public ::testing::TestWithParam<SigmaCase> {};

// The blur at frame size, against the exact Gaussian: the reduced-resolution
// path for large sigmas must look the same, edges included.
TEST_P(GaussianAccuracyTest, MatchesTheExactGaussianAtFrameSize)
{
    const SigmaCase c = GetParam();
    const cv::Mat picture = testPicture(1920, 1080);
    const cv::Mat rendered = renderBlur(picture, c.sigma, Rect{0, 0, 1920, 1080});
    const Difference difference = compare(rendered, exactGaussian(picture, c.sigma));
    EXPECT_LE(difference.mean, c.meanLimit) << "sigma " << c.sigma;
    EXPECT_LE(difference.maximum, c.maximumLimit) << "sigma " << c.sigma;
}

INSTANTIATE_TEST_SUITE_P(Sigmas, GaussianAccuracyTest,
                         // From sigma 3 on the blur works on blocks of 2 x 2 or
                         // more; the smallest blocks follow hard edges least
                         // closely (within 6 levels of 255).
                         ::testing::Values(SigmaCase{1.5, 0.6, 2}, SigmaCase{3, 0.6, 6},
                                           SigmaCase{8, 0.6, 3}, SigmaCase{14.33, 0.6, 3},
                                           SigmaCase{40, 0.6, 3}),
                         [](const ::testing::TestParamInfo<SigmaCase>& parameter) {
                             // "Sigma14_33" for 14.33
                             std::string name = "Sigma" + std::to_string(parameter.param.sigma);
                             name.erase(name.find_last_not_of('0') + 1);
                             if (name.back() == '.') {
                                 name.pop_back();
                             }
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(GaussianBlurTest, LargeBlurOfAPhotographMatchesTheExactGaussian)
{
    const std::filesystem::path path = ORVELLO_FACE_FIXTURES "/astronaut.png";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "no test photograph (scripts/setup.d/21-test-images.sh provides it)";
    }
    cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    cv::resize(photo, photo, cv::Size(1920, 1080));
    cv::cvtColor(photo, photo, cv::COLOR_BGR2BGRA);
    const cv::Mat rendered = renderBlur(photo, 40, Rect{0, 0, 1920, 1080});
    const Difference difference = compare(rendered, exactGaussian(photo, 40));
    EXPECT_LE(difference.mean, 0.5);
    EXPECT_LE(difference.maximum, 3);
}

TEST(GaussianBlurTest, APartRendersLikeTheSameAreaOfTheWhole)
{
    // Rendering only what a crop needs must not change the pixels.
    const cv::Mat picture = testPicture(640, 360);
    for (const double sigma : {3.0, 14.33}) {
        const cv::Mat whole = renderBlur(picture, sigma, Rect{0, 0, 640, 360});
        const Rect part{101, 57, 230, 150};
        const cv::Mat piece = renderBlur(picture, sigma, part);
        // Rows: the part's top row is image row 57 + 150 - 1, memory row 360 - 207.
        const cv::Mat same = whole(cv::Rect(101, 360 - 207, 230, 150));
        EXPECT_EQ(cv::norm(piece, same, cv::NORM_INF), 0) << "sigma " << sigma;
    }
}

TEST(GaussianBlurTest, ABlurredEnlargedMaskKeepsItsEdgeWhereItWas)
{
    // The frame path's soft mask: 256 x 144 scaled by 5, clamped, blurred
    // with sigma 1, cropped. Against the full-resolution reference (bilinear
    // enlargement, then the exact Gaussian) the edge keeps its place and
    // width; inside and outside stay 255 and 0.
    Bitmap mask(256, 144, Bitmap::Format::Gray);
    cv::Mat pixels = mask.mat();
    pixels.setTo(0);
    cv::circle(pixels, cv::Point(128, 72), 50, cv::Scalar(255), cv::FILLED);
    const Image image = Image(mask)
                            .transformed(AffineTransform::scale(5, 5))
                            .clampedToExtent()
                            .gaussianBlurred(1.0)
                            .croppedTo(Rect{0, 0, 1280, 720});
    cv::Mat rendered;
    cv::cvtColor(RenderContext().createBitmap(image, Rect{0, 0, 1280, 720})->mat(), rendered,
                 cv::COLOR_BGRA2GRAY);
    cv::Mat enlarged, reference;
    cv::resize(pixels, enlarged, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
    enlarged.convertTo(enlarged, CV_32F);
    cv::GaussianBlur(enlarged, reference, cv::Size(9, 9), 1.0, 1.0, cv::BORDER_REPLICATE);

    // Where each row crosses half-way, to a tenth of a pixel.
    const auto crossing = [](const cv::Mat& m, int row) {
        for (int x = 1; x < m.cols / 2; ++x) {
            const double a =
                m.type() == CV_32F ? m.at<float>(row, x - 1) : m.at<std::uint8_t>(row, x - 1);
            const double b = m.type() == CV_32F ? m.at<float>(row, x) : m.at<std::uint8_t>(row, x);
            if (a < 127.5 && b >= 127.5) {
                return x - 1 + (127.5 - a) / (b - a);
            }
        }
        return -1.0;
    };
    for (const int row : {200, 300, 360, 420, 500}) {
        EXPECT_NEAR(crossing(rendered, row), crossing(reference, row), 0.5) << row;
    }
    EXPECT_EQ(rendered.at<std::uint8_t>(360, 640), 255);
    EXPECT_EQ(rendered.at<std::uint8_t>(20, 20), 0);
    cv::Mat wide, difference;
    rendered.convertTo(wide, CV_32F);
    cv::absdiff(wide, reference, difference);
    EXPECT_LE(cv::mean(difference)[0], 1.0);
}

TEST(GaussianBlurTest, FlatStaysFlatUpToTheEdges)
{
    const cv::Mat flat(300, 500, CV_8UC4, cv::Scalar(10, 120, 230, 255));
    for (const double sigma : {2.0, 40.0}) {
        const cv::Mat rendered = renderBlur(flat, sigma, Rect{0, 0, 500, 300});
        EXPECT_EQ(cv::norm(rendered, flat, cv::NORM_INF), 0) << "sigma " << sigma;
    }
}

TEST(GaussianBlurTest, UnclampedBlurFadesIntoTransparencyAndGrowsTheExtent)
{
    const Image square(testing::solidBitmap(20, 20, {255, 255, 255, 255}));
    const Image blurred = square.gaussianBlurred(3);
    EXPECT_EQ(blurred.extent(), (Rect{-9, -9, 38, 38}));
    const testing::Rendered out(blurred, blurred.extent());
    EXPECT_LE(out.at(0, 19)[3], 2);    // far outside: transparent
    EXPECT_LT(out.at(8, 19)[3], 128);  // just outside the edge
    EXPECT_GT(out.at(9, 19)[3], 128);  // just inside it
    EXPECT_EQ(out.at(19, 19)[3], 255); // the middle stays opaque
    EXPECT_TRUE(square.gaussianBlurred(0).isSameImage(square));

    // A huge sigma spreads the square thin; only the square's own pixels
    // are ever read, however far the blur reaches.
    const Image spread = square.gaussianBlurred(5000);
    const testing::Rendered middle(spread, Rect{-100, -100, 220, 220});
    EXPECT_LE(middle.at(110, 110)[3], 1);
}

TEST(GaussianBlurTest, ExtremeShrinkingStaysBounded)
{
    const Image square(testing::solidBitmap(40, 40, {255, 255, 255, 255}));
    // Shrunk to a speck exactly on the centre of pixel (0, 0).
    const Image speck = square.transformed(AffineTransform::scale(1e-9, 1e-9))
                            .transformed(AffineTransform::translation(0.5 - 2e-8, 0.5 - 2e-8));
    ASSERT_FALSE(speck.isEmpty());
    const testing::Rendered out(speck, Rect{0, 0, 2, 2});
    EXPECT_EQ(out.at(0, 0), (cv::Vec4b{255, 255, 255, 255}));
    EXPECT_EQ(out.at(1, 1)[3], 0);
}

} // namespace
} // namespace orvello::imaging
