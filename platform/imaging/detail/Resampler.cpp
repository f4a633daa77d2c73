#include "imaging/detail/Resampler.h"

#include "imaging/detail/ImageNode.h"
#include "imaging/detail/PixelKernels.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace orvello::imaging::detail {

namespace {

// Outputs of at least this many bytes (a 1080p BGRA frame is 8 MB) are
// written with streaming stores.
constexpr std::size_t kStreamingBytes = 4u << 20;

struct Tap {
    int index = 0;  // first of the two source pixels
    int weight = 0; // of the second, 0..256
};

// Tap for a source position, pulled inside [0, size − 1]; size >= 2.
Tap tapAt(double position, int size)
{
    const double limited = std::clamp(std::isfinite(position) ? position : 0.0, 0.0, size - 1.0);
    int index = static_cast<int>(std::floor(limited));
    int weight = static_cast<int>(std::lround((limited - index) * 256));
    if (weight == 256) {
        ++index;
        weight = 0;
    }
    if (index >= size - 1) {
        index = size - 2;
        weight = 256;
    }
    return {index, weight};
}

} // namespace

void resampleAxisAligned(const cv::Mat& source, cv::Mat& destination, double ax, double bx,
                         double ay, double by)
{
    const int channels = source.channels();
    cv::Mat input = source;
    if (input.cols < 2 || input.rows < 2) {
        // Every tap reads two neighbours; a single row or column repeats.
        cv::copyMakeBorder(source, input, 0, source.rows < 2 ? 1 : 0, 0, source.cols < 2 ? 1 : 0,
                           cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    }
    const int width = destination.cols;
    const int height = destination.rows;

    HorizontalTaps columns;
    columns.index.resize(width);
    columns.weight.resize(width);
    if (channels == 4) {
        columns.laneWeights.resize(static_cast<std::size_t>(width) * 8);
    }
    for (int j = 0; j < width; ++j) {
        const Tap tap = tapAt(ax * j + bx, input.cols);
        columns.index[j] = tap.index;
        columns.weight[j] = static_cast<std::uint16_t>(tap.weight);
        if (channels == 4) {
            for (int lane = 0; lane < 4; ++lane) {
                columns.laneWeights[8 * j + lane] = static_cast<std::uint16_t>(256 - tap.weight);
                columns.laneWeights[8 * j + 4 + lane] = static_cast<std::uint16_t>(tap.weight);
            }
        }
    }
    if (channels == 4) {
        addWindows(columns, input.cols);
    }
    std::vector<Tap> rows(height);
    for (int i = 0; i < height; ++i) {
        rows[i] = tapAt(ay * i + by, input.rows);
    }

    const int rowBytes = width * channels;
    // A whole output frame is not read again on this core (it goes to the
    // sink and the preview): it is written past the caches.
    const bool isStreaming =
        std::size_t(rowBytes) * std::size_t(height) >= kStreamingBytes && source.data != nullptr &&
        (destination.datastart >= source.dataend || destination.dataend <= source.datastart);
    parallelRows(height, [&](int begin, int end) {
        // The horizontally resampled source rows last used, by source row.
        std::vector<std::uint8_t> cache[2] = {std::vector<std::uint8_t>(rowBytes),
                                              std::vector<std::uint8_t>(rowBytes)};
        int cached[2] = {-1, -1};
        int next = 0;
        const auto resampled = [&](int sourceRow) -> const std::uint8_t* {
            for (int k = 0; k < 2; ++k) {
                if (cached[k] == sourceRow) {
                    return cache[k].data();
                }
            }
            // Replace the one not needed by the current pair.
            const int k = next;
            next ^= 1;
            resampleRowHorizontally(input.ptr<std::uint8_t>(sourceRow), cache[k].data(), width,
                                    channels, columns);
            cached[k] = sourceRow;
            return cache[k].data();
        };
        for (int i = begin; i < end; ++i) {
            const Tap tap = rows[i];
            std::uint8_t* out = destination.ptr<std::uint8_t>(i);
            if (tap.weight == 0) {
                copyRow(resampled(tap.index), out, rowBytes, isStreaming);
            } else if (tap.weight == 256) {
                copyRow(resampled(tap.index + 1), out, rowBytes, isStreaming);
            } else {
                const std::uint8_t* upper = resampled(tap.index);
                // Keep `upper` cached while fetching the second row.
                next = cached[0] == tap.index ? 1 : 0;
                const std::uint8_t* lower = resampled(tap.index + 1);
                blendRowsVertically(upper, lower, tap.weight, out, rowBytes, isStreaming);
            }
        }
        if (isStreaming) {
            finishStreamingStores();
        }
    });
}

} // namespace orvello::imaging::detail
