/*
 * Picks one camera mode out of the sizes, pixel formats and frame intervals a camera offers.
 * chooseHighPresetFormat drops options that cannot be converted, turns each remaining one into a
 * Candidate holding its best interval, and keeps the winner of pairwise comparisons. The ranking
 * runs through rate class, area, rate and pixel format, in that order. Nothing here touches a
 * device, so the result depends on the option list alone.
 */
#include "capture/V4L2FormatChoice.h"

#include "media/PixelBuffer.h"

#include <algorithm>
#include <cerrno>
#include <linux/videodev2.h>
#include <optional>

namespace orvello::capture {

namespace {

// NTSC-derived rates (30000/1001) count as 30.
constexpr double kHighPresetMinimumFps = 29.5;

int formatRank(std::uint32_t pixelFormat)
{
    // The rank is both the last tie-breaker and the test for convertibility: 0 means the format is
    // rejected, so a format added here with a higher rank becomes eligible at once.
    switch (pixelFormat) {
    case V4L2_PIX_FMT_NV12:
        return 3;
    case V4L2_PIX_FMT_YUYV:
        return 2;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return 1;
    default:
        return 0;
    }
}

bool usableSize(const V4L2FrameSizeOption& option)
{
    if (option.width == 0 || option.height == 0 ||
        option.width > std::uint32_t(media::PixelBuffer::kMaxDimension) ||
        option.height > std::uint32_t(media::PixelBuffer::kMaxDimension)) {
        return false;
    }
    // Chroma is shared by pixel pairs (and by row pairs in NV12).
    if (option.pixelFormat == V4L2_PIX_FMT_YUYV || option.pixelFormat == V4L2_PIX_FMT_NV12) {
        return option.width % 2 == 0 &&
               (option.pixelFormat != V4L2_PIX_FMT_NV12 || option.height % 2 == 0);
    }
    return true;
}

// One option reduced to the single interval it would run at, plus the two figures isBetter
// compares.
struct Candidate {
    V4L2FormatChoice choice;
    bool reachesMinimumRate = false;
    double fps = 0; // 0 when unknown
};

Candidate candidateFor(const V4L2FrameSizeOption& option)
{
    Candidate candidate;
    candidate.choice = {option.pixelFormat, option.width, option.height, {}};
    // The slowest interval that still reaches the minimum; else the fastest.
    const V4L2Fraction* slowestFastEnough = nullptr;
    const V4L2Fraction* fastest = nullptr;
    for (const auto& interval : option.intervals) {
        // An interval with a zero in it has no rate. If none is valid, the choice keeps 0/0 and
        // fps stays 0.
        if (!interval.isValid()) {
            continue;
        }
        const double fps = interval.framesPerSecond();
        // With 1/60, 1/30 and 1/15, the rates are 60, 30 and 15: 60 is taken first, 30 replaces
        // it, and 15 is below the minimum, so 1/30 is chosen.
        if (fps >= kHighPresetMinimumFps &&
            (!slowestFastEnough || fps < slowestFastEnough->framesPerSecond())) {
            slowestFastEnough = &interval;
        }
        if (!fastest || fps > fastest->framesPerSecond()) {
            fastest = &interval;
        }
    }
    if (slowestFastEnough) {
        candidate.choice.interval = *slowestFastEnough;
        candidate.reachesMinimumRate = true;
        candidate.fps = slowestFastEnough->framesPerSecond();
    } else if (fastest) {
        candidate.choice.interval = *fastest;
        candidate.fps = fastest->framesPerSecond();
    }
    return candidate;
}

std::uint64_t area(const V4L2FormatChoice& choice)
{
    // Widened before multiplying, so the product is not cut to 32 bits.
    return std::uint64_t(choice.width) * choice.height;
}

// Whether a is a better high-preset choice than b.
bool isBetter(const Candidate& a, const Candidate& b)
{
    // Rate class outranks size: 640x480 at 30 beats 1920x1080 at 5, and also beats a larger size
    // with no stated intervals.
    if (a.reachesMinimumRate != b.reachesMinimumRate) {
        return a.reachesMinimumRate;
    }
    if (area(a.choice) != area(b.choice)) {
        return area(a.choice) > area(b.choice);
    }
    if (!a.reachesMinimumRate && a.fps != b.fps) {
        return a.fps > b.fps;
    }
    // Above the minimum the order turns round and the lower rate wins, so 30 beats 60 at equal
    // area.
    if (a.reachesMinimumRate && a.fps != b.fps) {
        return a.fps < b.fps;
    }
    return formatRank(a.choice.pixelFormat) > formatRank(b.choice.pixelFormat);
}

} // namespace

double V4L2Fraction::framesPerSecond() const
{
    return isValid() ? double(denominator) / double(numerator) : 0.0;
}

bool isConvertiblePixelFormat(std::uint32_t pixelFormat)
{
    return formatRank(pixelFormat) > 0;
}

Result<V4L2FormatChoice> chooseHighPresetFormat(const std::vector<V4L2FrameSizeOption>& options)
{
    std::optional<Candidate> best;
    for (const auto& option : options) {
        if (!isConvertiblePixelFormat(option.pixelFormat) || !usableSize(option)) {
            continue;
        }
        const Candidate candidate = candidateFor(option);
        // A full tie is not better, so the earlier option in the list stays.
        if (!best || isBetter(candidate, *best)) {
            best = candidate;
        }
    }
    if (!best) {
        return Error{EINVAL, "no size in a pixel format the backend converts"};
    }
    return best->choice;
}

std::string v4l2PixelFormatName(std::uint32_t pixelFormat)
{
    std::string name;
    // V4L2 stores the first character in the lowest byte, so "YUYV" comes out in reading order
    // from shift 0 upwards.
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((pixelFormat >> shift) & 0xff);
        name += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return name;
}

} // namespace orvello::capture
