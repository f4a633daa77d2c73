#include "imaging/detail/GaussianBlur.h"

#include "imaging/detail/ImageNode.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvello::imaging::detail {

namespace {

// The reduced sigma stays at or above this, so that the reduced image
// still samples the Gaussian finely enough for bilinear interpolation.
constexpr double kReducedSigma = 2.5;
// Full-resolution kernels up to this sigma.
constexpr double kLargestDirectSigma = 2 * kReducedSigma;

int kernelRadius(double sigma)
{
    return std::max(1, static_cast<int>(std::ceil(3 * sigma)));
}

int floorDivide(int value, int divisor)
{
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

int ceilDivide(int value, int divisor)
{
    return -floorDivide(-value, divisor);
}

// Averages the f × f blocks of a grid laid over `source`, whose edge pixels
// repeat outwards without end. Block (0, 0) has its top-left pixel at
// column `gridColumn`, row `gridRow` of the tile (either may be negative or
// beyond the tile); the result has blocksX × blocksY blocks.
cv::Mat blockAverage(const cv::Mat& source, int gridColumn, int gridRow, int f, int blocksX,
                     int blocksY)
{
    const int channels = source.channels();
    const int rows = source.rows;
    const int columns = source.cols;
    const float scale = 1.0f / (float(f) * f);
    cv::Mat reduced(blocksY, blocksX, CV_32FC(channels));
    parallelRows(blocksY, [&](int begin, int end) {
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(columns) * channels);
        for (int by = begin; by < end; ++by) {
            // Rows [first, last) of the tile, plus repeats of its top and
            // bottom rows for the block's rows beyond them.
            const int blockTop = gridRow + by * f;
            const int first = std::clamp(blockTop, 0, rows);
            const int last = std::clamp(blockTop + f, 0, rows);
            const int repeatsOfTop = std::clamp(-blockTop, 0, f);
            const int repeatsOfBottom = std::clamp(blockTop + f - rows, 0, f);
            std::fill(sums.begin(), sums.end(), 0u);
            const std::size_t count = sums.size();
            std::uint32_t* sum = sums.data();
            const auto add = [&](int row, std::uint32_t weight) {
                const std::uint8_t* line = source.ptr<std::uint8_t>(row);
                for (std::size_t i = 0; i < count; ++i) {
                    sum[i] += weight * line[i];
                }
            };
            for (int row = first; row < last; ++row) {
                add(row, 1);
            }
            if (repeatsOfTop > 0) {
                add(0, repeatsOfTop);
            }
            if (repeatsOfBottom > 0) {
                add(rows - 1, repeatsOfBottom);
            }
            float* out = reduced.ptr<float>(by);
            for (int bx = 0; bx < blocksX; ++bx) {
                const int blockLeft = gridColumn + bx * f;
                const int from = std::clamp(blockLeft, 0, columns);
                const int to = std::clamp(blockLeft + f, 0, columns);
                const int repeatsOfLeft = std::clamp(-blockLeft, 0, f);
                const int repeatsOfRight = std::clamp(blockLeft + f - columns, 0, f);
                for (int c = 0; c < channels; ++c) {
                    std::uint64_t total = 0;
                    for (int column = from; column < to; ++column) {
                        total += sums[static_cast<std::size_t>(column) * channels + c];
                    }
                    total += std::uint64_t(repeatsOfLeft) * sums[c];
                    total += std::uint64_t(repeatsOfRight) *
                             sums[static_cast<std::size_t>(columns - 1) * channels + c];
                    out[bx * channels + c] = static_cast<float>(total) * scale;
                }
            }
        }
    });
    return reduced;
}

cv::Mat blurDirect(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                   double sigma)
{
    const int radius = kernelRadius(sigma);
    const PixelRect expanded = region.grownBy(radius, radius);
    // BORDER_ISOLATED: a view may sit inside a larger image whose pixels
    // beyond the margin must not be read.
    const cv::Mat padded = extendByRepeating(source, sourceRegion, expanded);
    cv::Mat blurred;
    cv::GaussianBlur(padded, blurred, cv::Size(2 * radius + 1, 2 * radius + 1), sigma, sigma,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    return blurred(cv::Rect(radius, radius, region.width, region.height));
}

cv::Mat blurReduced(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                    const BlurPlan& plan, int anchorX, int anchorTop)
{
    const int f = plan.factor;
    const int m = plan.reducedMargin;
    // The block grid: anchored at the image's left and top edges, so that
    // blocks there are whole and every region of the image uses the same
    // grid, and reaching m blocks beyond the region.
    const int gridLeft = anchorX + floorDivide(region.x - m * f - anchorX, f) * f;
    const int gridTop = anchorTop + ceilDivide(region.maxY() + m * f - anchorTop, f) * f;
    const int blocksX = ceilDivide(region.maxX() + m * f - gridLeft, f);
    const int blocksY = ceilDivide(gridTop - (region.y - m * f), f);

    // Block (0, 0) starts at this column and row of the source tile.
    const int gridColumn = gridLeft - sourceRegion.x;
    const int gridRow = sourceRegion.maxY() - gridTop;
    cv::Mat reduced = blockAverage(source, gridColumn, gridRow, f, blocksX, blocksY);

    const int radius = kernelRadius(plan.reducedSigma);
    cv::GaussianBlur(reduced, reduced, cv::Size(2 * radius + 1, 2 * radius + 1),
                     plan.reducedSigma, plan.reducedSigma, cv::BORDER_REPLICATE);
    cv::Mat reduced8;
    reduced.convertTo(reduced8, CV_8U);

    // Interpolate back only the blocks around the region, one block of
    // slack on each side for the bilinear taps.
    const int regionColumn = region.x - gridLeft;    // grid column of the region's left pixel
    const int regionRow = gridTop - region.maxY();   // grid row of the region's top pixel
    const int cx0 = std::max(0, regionColumn / f - 1);
    const int cx1 = std::min(blocksX, ceilDivide(regionColumn + region.width, f) + 1);
    const int cy0 = std::max(0, regionRow / f - 1);
    const int cy1 = std::min(blocksY, ceilDivide(regionRow + region.height, f) + 1);
    cv::Mat enlarged;
    cv::resize(reduced8(cv::Rect(cx0, cy0, cx1 - cx0, cy1 - cy0)), enlarged,
               cv::Size((cx1 - cx0) * f, (cy1 - cy0) * f), 0, 0, cv::INTER_LINEAR);
    return enlarged(cv::Rect(regionColumn - cx0 * f, regionRow - cy0 * f, region.width,
                             region.height));
}

} // namespace

BlurPlan BlurPlan::forSigma(double sigma)
{
    BlurPlan plan;
    if (!(sigma > kLargestDirectSigma)) {
        plan.factor = 1;
        plan.reducedSigma = sigma;
        plan.reducedMargin = kernelRadius(sigma);
        plan.margin = plan.reducedMargin;
        return plan;
    }
    const int f = static_cast<int>(std::floor(sigma / kReducedSigma));
    const double remaining = sigma * sigma - (double(f) * f - 1) / 4;
    plan.factor = f;
    plan.reducedSigma = std::sqrt(std::max(remaining, 1.0)) / f;
    plan.reducedMargin = kernelRadius(plan.reducedSigma) + 2;
    plan.margin = (plan.reducedMargin + 1) * f;
    return plan;
}

cv::Mat gaussianBlur(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                     double sigma, const PixelRect& imagePixels)
{
    const BlurPlan plan = BlurPlan::forSigma(sigma);
    if (plan.factor == 1) {
        return blurDirect(source, sourceRegion, region, sigma);
    }
    return blurReduced(source, sourceRegion, region, plan, imagePixels.x, imagePixels.maxY());
}

} // namespace orvello::imaging::detail
