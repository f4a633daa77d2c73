#include "imaging/detail/GaussianBlur.h"

#include "imaging/detail/ImageNode.h"
#include "imaging/detail/Resampler.h"
#include "imaging/detail/TileAllocator.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace orvello::imaging::detail {

namespace {

// The reduced sigma stays at or above this, so that the reduced image
// still samples the Gaussian finely enough for bilinear interpolation.
constexpr double kReducedSigma = 2.5;
// Blocks of at most 256 × 256 pixels, so that 8-bit column sums fit 16 bits.
constexpr int kLargestFactor = 256;
// Full-resolution kernels below this sigma; from it on, at least 2 × 2 blocks.
constexpr double kSmallestReducedSigma = 3;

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
                     int blocksY, bool isRepeating)
{
    const int channels = source.channels();
    const int rows = source.rows;
    const int columns = source.cols;
    const float scale = 1.0f / (float(f) * f);
    cv::Mat reduced = newTile(blocksY, blocksX, CV_32FC(channels));
    parallelRows(blocksY, [&](int begin, int end) {
        // Column sums of one block row; f <= kLargestFactor keeps them in 16 bits.
        std::vector<std::uint16_t> sums(static_cast<std::size_t>(columns) * channels);
        const int count = static_cast<int>(sums.size());
        std::uint16_t* sum = sums.data();
        const auto add = [&](int row, int weight) {
            const std::uint8_t* line = source.ptr<std::uint8_t>(row);
            int i = 0;
#if CV_SIMD128
            if (weight == 1) {
                for (; i + 16 <= count; i += 16) {
                    cv::v_uint16x8 low, high;
                    cv::v_expand(cv::v_load(line + i), low, high);
                    cv::v_store(sum + i, cv::v_load(sum + i) + low);
                    cv::v_store(sum + i + 8, cv::v_load(sum + i + 8) + high);
                }
            }
#endif
            for (; i < count; ++i) {
                sum[i] = static_cast<std::uint16_t>(sum[i] + weight * line[i]);
            }
        };
        for (int by = begin; by < end; ++by) {
            // Rows [first, last) of the tile, plus repeats of its top and
            // bottom rows for the block's rows beyond them.
            const int blockTop = gridRow + by * f;
            const int first = std::clamp(blockTop, 0, rows);
            const int last = std::clamp(blockTop + f, 0, rows);
            const int repeatsOfTop = isRepeating ? std::clamp(-blockTop, 0, f) : 0;
            const int repeatsOfBottom = isRepeating ? std::clamp(blockTop + f - rows, 0, f) : 0;
            std::fill(sums.begin(), sums.end(), std::uint16_t{0});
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
            const auto averageBlock = [&](int bx) {
                const int blockLeft = gridColumn + bx * f;
                const int from = std::clamp(blockLeft, 0, columns);
                const int to = std::clamp(blockLeft + f, 0, columns);
                const int repeatsOfLeft = isRepeating ? std::clamp(-blockLeft, 0, f) : 0;
                const int repeatsOfRight =
                    isRepeating ? std::clamp(blockLeft + f - columns, 0, f) : 0;
#if CV_SIMD128
                // Two pixels of four channels per vector; f <= 16 keeps the
                // lanes within 16 bits.
                if (channels == 4 && f <= 16) {
                    cv::v_uint16x8 pairs = cv::v_setzero_u16();
                    int column = from;
                    for (; column + 2 <= to; column += 2) {
                        pairs += cv::v_load(sum + column * 4);
                    }
                    cv::v_uint32x4 low, high;
                    cv::v_expand(pairs, low, high);
                    cv::v_uint32x4 total = low + high;
                    if (column < to) {
                        total += cv::v_load_expand(sum + column * 4);
                    }
                    if (repeatsOfLeft > 0) {
                        total += cv::v_load_expand(sum) * cv::v_setall_u32(repeatsOfLeft);
                    }
                    if (repeatsOfRight > 0) {
                        total += cv::v_load_expand(sum + (columns - 1) * 4) *
                                 cv::v_setall_u32(repeatsOfRight);
                    }
                    cv::v_store(out + bx * 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(total)) *
                                                  cv::v_setall_f32(scale));
                    return;
                }
#endif
                std::uint32_t totals[4] = {0, 0, 0, 0};
                for (int column = from; column < to; ++column) {
                    for (int c = 0; c < channels; ++c) {
                        totals[c] += sum[column * channels + c];
                    }
                }
                for (int c = 0; c < channels; ++c) {
                    const std::uint32_t total =
                        totals[c] + std::uint32_t(repeatsOfLeft) * sum[c] +
                        std::uint32_t(repeatsOfRight) * sum[(columns - 1) * channels + c];
                    out[bx * channels + c] = static_cast<float>(total) * scale;
                }
            };
            int bx = 0;
#if CV_SIMD128
            // Whole 2 x 2 blocks of four channels, two blocks per step.
            if (f == 2 && channels == 4 && last - first == 2) {
                const int insideBegin = std::max(0, ceilDivide(-gridColumn, f));
                const int insideEnd = std::min(blocksX, floorDivide(columns - gridColumn, f));
                for (; bx < insideBegin; ++bx) {
                    averageBlock(bx);
                }
                const cv::v_float32x4 quarter = cv::v_setall_f32(0.25f);
                for (; bx + 2 <= insideEnd; bx += 2) {
                    const std::uint16_t* pixels = sum + (gridColumn + bx * 2) * 4;
                    const cv::v_uint16x8 first2 = cv::v_load(pixels);
                    const cv::v_uint16x8 second2 = cv::v_load(pixels + 8);
                    const cv::v_uint16x8 blocks =
                        cv::v_combine_low(first2, second2) + cv::v_combine_high(first2, second2);
                    cv::v_uint32x4 left, right;
                    cv::v_expand(blocks, left, right);
                    cv::v_store(out + bx * 4,
                                cv::v_cvt_f32(cv::v_reinterpret_as_s32(left)) * quarter);
                    cv::v_store(out + bx * 4 + 4,
                                cv::v_cvt_f32(cv::v_reinterpret_as_s32(right)) * quarter);
                }
            }
#endif
            for (; bx < blocksX; ++bx) {
                averageBlock(bx);
            }
        }
    });
    return reduced;
}

cv::Mat blurDirect(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                   double sigma, bool isRepeating, cv::Mat* destination)
{
    const int radius = kernelRadius(sigma);
    const PixelRect expanded = region.grownBy(radius, radius);
    // The filter reads the margin around the region from the padded tile
    // (never further: the margin is the kernel's radius).
    cv::Mat padded;
    if (isRepeating) {
        padded = extendByRepeating(source, sourceRegion, expanded);
    } else {
        padded = newTile(expanded.height, expanded.width, source.type());
        padded.setTo(cv::Scalar::all(0));
        const PixelRect inside = expanded.intersected(sourceRegion);
        if (!inside.isEmpty()) {
            subTile(source, sourceRegion, inside).copyTo(subTile(padded, expanded, inside));
        }
    }
    cv::Mat blurred =
        destination != nullptr ? *destination : newTile(region.height, region.width, padded.type());
    cv::GaussianBlur(padded(cv::Rect(radius, radius, region.width, region.height)), blurred,
                     cv::Size(2 * radius + 1, 2 * radius + 1), sigma, sigma, cv::BORDER_REPLICATE);
    return blurred;
}

cv::Mat blurReduced(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                    const BlurPlan& plan, int anchorX, int anchorTop, bool isRepeating,
                    cv::Mat* destination)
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
    cv::Mat reduced = blockAverage(source, gridColumn, gridRow, f, blocksX, blocksY, isRepeating);

    const int radius = kernelRadius(plan.reducedSigma);
    cv::Mat blurred = newTile(reduced.rows, reduced.cols, reduced.type());
    cv::GaussianBlur(reduced, blurred, cv::Size(2 * radius + 1, 2 * radius + 1), plan.reducedSigma,
                     plan.reducedSigma, cv::BORDER_REPLICATE);
    cv::Mat reduced8 = newTile(reduced.rows, reduced.cols, CV_8UC(reduced.channels()));
    blurred.convertTo(reduced8, CV_8U);

    // Interpolate back to the region: grid pixel c sits at reduced
    // position (c + 0.5) / f − 0.5.
    const int regionColumn = region.x - gridLeft;  // grid column of the region's left pixel
    const int regionRow = gridTop - region.maxY(); // grid row of the region's top pixel
    cv::Mat result = destination != nullptr ? *destination
                                            : newTile(region.height, region.width, reduced8.type());
    resampleAxisAligned(reduced8, result, 1.0 / f, (regionColumn + 0.5) / f - 0.5, 1.0 / f,
                        (regionRow + 0.5) / f - 0.5);
    return result;
}

} // namespace

BlurPlan BlurPlan::forSigma(double sigma)
{
    BlurPlan plan;
    if (!(sigma >= kSmallestReducedSigma)) {
        plan.factor = 1;
        plan.reducedSigma = sigma;
        plan.reducedMargin = kernelRadius(sigma);
        plan.margin = plan.reducedMargin;
        return plan;
    }
    const int f =
        std::clamp(static_cast<int>(std::floor(sigma / kReducedSigma)), 2, kLargestFactor);
    const double remaining = sigma * sigma - (double(f) * f - 1) / 4;
    plan.factor = f;
    plan.reducedSigma = std::sqrt(std::max(remaining, 1.0)) / f;
    plan.reducedMargin = kernelRadius(plan.reducedSigma) + 2;
    plan.margin = (plan.reducedMargin + 1) * f;
    return plan;
}

cv::Mat gaussianBlur(const cv::Mat& source, const PixelRect& sourceRegion, const PixelRect& region,
                     double sigma, const PixelRect& imagePixels, Edges edges, cv::Mat* destination)
{
    const BlurPlan plan = BlurPlan::forSigma(sigma);
    const bool isRepeating = edges == Edges::repeat;
    if (plan.factor == 1) {
        return blurDirect(source, sourceRegion, region, sigma, isRepeating, destination);
    }
    return blurReduced(source, sourceRegion, region, plan, imagePixels.x, imagePixels.maxY(),
                       isRepeating, destination);
}

} // namespace orvello::imaging::detail
