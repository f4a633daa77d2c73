/*
 * Shrinks four-channel 8-bit images by averaging, with most of the work done on whole square
 * blocks. reduceByArea() looks for a block size that divides the image exactly, lets
 * averageBlocks() do that step, and calls OpenCV's area resize only for what is left.
 * averageBlocks() first adds up the rows of a band column by column, then adds the column sums of
 * each block and divides.
 */
#include "vision/AreaReduction.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace orvello::vision {

void averageBlocks(const cv::Mat& bgra, int factor, cv::Mat& reduced)
{
    CV_Assert(bgra.type() == CV_8UC4 && factor >= 1 && factor <= 64 && bgra.cols % factor == 0 &&
              bgra.rows % factor == 0);
    reduced.create(bgra.rows / factor, bgra.cols / factor, CV_8UC4);
    const int values = bgra.cols * 4;
    // Up to 64 × 64 = 4096 pixels, each adding at most 255, so a block's total needs the 32-bit
    // sums used below.
    const std::uint32_t area = std::uint32_t(factor * factor);
    // Each task has its own sums and writes only its own output rows, so the tasks need no
    // locking.
    cv::parallel_for_(cv::Range(0, reduced.rows), [&](const cv::Range& range) {
        // Column sums of one band of rows: 64 rows of 255 fit in 16 bits.
        std::vector<std::uint16_t> sums(std::size_t(values), 0);
        for (int y = range.start; y < range.end; ++y) {
            std::fill(sums.begin(), sums.end(), std::uint16_t{0});
            for (int row = y * factor; row < (y + 1) * factor; ++row) {
                const std::uint8_t* line = bgra.ptr<std::uint8_t>(row);
                std::uint16_t* sum = sums.data();
                int i = 0;
#if CV_SIMD128
                for (; i + 16 <= values; i += 16) {
                    cv::v_uint16x8 low, high;
                    cv::v_expand(cv::v_load(line + i), low, high);
                    cv::v_store(sum + i, cv::v_load(sum + i) + low);
                    cv::v_store(sum + i + 8, cv::v_load(sum + i + 8) + high);
                }
#endif
                // Adds the values left over after the last full group of 16, or all of them
                // without SIMD.
                for (; i < values; ++i) {
                    sum[i] = std::uint16_t(sum[i] + line[i]);
                }
            }
            std::uint8_t* out = reduced.ptr<std::uint8_t>(y);
            const std::uint16_t* sum = sums.data();
            for (int x = 0; x < reduced.cols; ++x, sum += factor * 4, out += 4) {
                // The block's column sums, rounded: four channels in the lanes.
                std::uint32_t total[4];
#if CV_SIMD128
                // Starting from half the area makes the truncating division round to nearest. With
                // factor 3 the area is 9 and the start is 4: a sum of 14 gives 18 / 9 = 2, for a
                // mean of 1.56.
                cv::v_uint32x4 lanes = cv::v_setall_u32(area / 2);
                for (int k = 0; k < factor * 4; k += 4) {
                    lanes += cv::v_load_expand(sum + k);
                }
                cv::v_store(total, lanes);
#else
                std::fill(std::begin(total), std::end(total), area / 2);
                for (int k = 0; k < factor * 4; ++k) {
                    total[k % 4] += sum[k];
                }
#endif
                for (int c = 0; c < 4; ++c) {
                    out[c] = std::uint8_t(total[c] / area);
                }
            }
        }
    });
}

void reduceByArea(const cv::Mat& bgra, cv::Size size, cv::Mat& reduced, cv::Mat& scratch)
{
    CV_Assert(bgra.type() == CV_8UC4 && size.width > 0 && size.height > 0);
    // For 1000 × 750 to 128 × 96 this starts at 7; 7 and 6 do not divide the width, 5 divides both
    // sides. The blocks then give 200 × 150, and the resize below does the rest.
    int factor = std::min({bgra.cols / size.width, bgra.rows / size.height, 64});
    while (factor > 1 && (bgra.cols % factor != 0 || bgra.rows % factor != 0)) {
        --factor;
    }
    // The factor is 0 when the target is larger than the source along a side, and 1 when no larger
    // factor divides both sides.
    if (factor <= 1) {
        cv::resize(bgra, reduced, size, 0, 0, cv::INTER_AREA);
        return;
    }
    if (bgra.cols == size.width * factor && bgra.rows == size.height * factor) {
        averageBlocks(bgra, factor, reduced);
        return;
    }
    averageBlocks(bgra, factor, scratch);
    cv::resize(scratch, reduced, size, 0, 0, cv::INTER_AREA);
}

} // namespace orvello::vision
