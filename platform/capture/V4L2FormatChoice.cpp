#include "capture/V4L2FormatChoice.h"

#include "capture/FrameConverter.h"
#include "media/PixelBuffer.h"

#include <algorithm>
#include <cerrno>
#include <linux/videodev2.h>
#include <optional>

namespace orvello::capture {

namespace {

// NTSC-derived rates (30000/1001) count as 30.
constexpr double kMinimumFps = 29.5;

// How cheap a format is to turn into BGRA, higher is cheaper; 0 for formats
// the backend cannot convert. GREY comes last: it carries no colour.
int formatRank(std::uint32_t pixelFormat)
{
    switch (pixelFormat) {
    case V4L2_PIX_FMT_NV12:
        return 12;
    case V4L2_PIX_FMT_NV21:
        return 11;
    case V4L2_PIX_FMT_YUYV:
        return 10;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
        return 9;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        return 8;
    case V4L2_PIX_FMT_YUV422P:
        return 7;
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32:
        return 6;
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return 5;
    case V4L2_PIX_FMT_RGB565:
        return 4;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return 2;
    case V4L2_PIX_FMT_GREY:
        return 1;
    default:
        return 0;
    }
}

bool usableSize(const V4L2FrameSizeOption& option)
{
    if (option.width == 0 || option.height == 0 || option.width > kMaxCaptureWidth ||
        option.height > kMaxCaptureHeight ||
        option.width > std::uint32_t(media::PixelBuffer::kMaxDimension) ||
        option.height > std::uint32_t(media::PixelBuffer::kMaxDimension)) {
        return false;
    }
    return isValidFrameSize(option.pixelFormat, option.width, option.height);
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
        if (!interval.isValid()) {
            continue;
        }
        const double fps = interval.framesPerSecond();
        if (fps >= kMinimumFps &&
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

bool covers(const V4L2FormatChoice& choice, const CaptureSizePreference& preference)
{
    return choice.width >= preference.width && choice.height >= preference.height;
}

// Whether a's size suits the preference better than b's; false for equal
// sizes.
bool isBetterSize(const V4L2FormatChoice& a, const V4L2FormatChoice& b,
                  const CaptureSizePreference& preference)
{
    if (preference.kind == CaptureSizePreference::Kind::Covering) {
        const bool aCovers = covers(a, preference);
        if (aCovers != covers(b, preference)) {
            return aCovers;
        }
        if (aCovers) {
            return area(a) < area(b);
        }
    }
    return area(a) > area(b);
}

// Whether a is a better choice than b; both are in the same rate class.
bool isBetter(const Candidate& a, const Candidate& b, const CaptureSizePreference& preference)
{
    if (a.choice.width != b.choice.width || a.choice.height != b.choice.height) {
        if (area(a.choice) == area(b.choice)) {
            // Same area, other shape: the wider one, for a stable answer.
            return a.choice.width > b.choice.width;
        }
        return isBetterSize(a.choice, b.choice, preference);
    }
    // Below 30 frames per second the faster rate matters more than the
    // format; at 30 or more, the cheaper format, then the rate nearer 30.
    if (!a.reachesMinimumRate && a.fps != b.fps) {
        return a.fps > b.fps;
    }
    const int rankA = formatRank(a.choice.pixelFormat);
    const int rankB = formatRank(b.choice.pixelFormat);
    if (rankA != rankB) {
        return rankA > rankB;
    }
    return a.fps < b.fps;
}

std::uint32_t alignedUp(std::uint32_t wanted, std::uint32_t minimum, std::uint32_t step)
{
    if (wanted <= minimum) {
        return minimum;
    }
    const std::uint64_t steps = (std::uint64_t(wanted - minimum) + step - 1) / step;
    return std::uint32_t(std::min<std::uint64_t>(minimum + steps * step, UINT32_MAX));
}

std::uint32_t alignedDown(std::uint32_t wanted, std::uint32_t minimum, std::uint32_t step)
{
    return minimum + (wanted - minimum) / step * step;
}

// The size on the range's steps along one direction: the smallest at or
// above wanted, else the largest at or below limit; nothing when the range
// starts above the limit.
std::optional<std::uint32_t> fitDimension(std::uint32_t wanted, std::uint32_t minimum,
                                          std::uint32_t maximum, std::uint32_t step,
                                          std::uint32_t limit)
{
    const std::uint32_t top = std::min(maximum, limit);
    if (minimum == 0 || minimum > top) {
        return std::nullopt;
    }
    const std::uint32_t up = alignedUp(wanted, minimum, step);
    if (up <= top) {
        return up;
    }
    return alignedDown(top, minimum, step);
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

std::vector<V4L2FrameSize> candidateSizesInRange(const V4L2SizeRange& range,
                                                 const CaptureSizePreference& preference)
{
    std::vector<V4L2FrameSize> sizes;
    if (range.maxWidth < range.minWidth || range.maxHeight < range.minHeight) {
        return sizes;
    }
    const std::uint32_t stepWidth = std::max<std::uint32_t>(range.stepWidth, 1);
    const std::uint32_t stepHeight = std::max<std::uint32_t>(range.stepHeight, 1);
    const auto add = [&](std::uint32_t width, std::uint32_t height) {
        const auto w =
            fitDimension(width, range.minWidth, range.maxWidth, stepWidth, kMaxCaptureWidth);
        const auto h =
            fitDimension(height, range.minHeight, range.maxHeight, stepHeight, kMaxCaptureHeight);
        if (w && h && std::find(sizes.begin(), sizes.end(), V4L2FrameSize{*w, *h}) == sizes.end()) {
            sizes.push_back({*w, *h});
        }
    };
    if (preference.kind == CaptureSizePreference::Kind::Covering) {
        add(preference.width, preference.height);
    }
    add(kMaxCaptureWidth, kMaxCaptureHeight);
    return sizes;
}

Result<V4L2FormatChoice> chooseCaptureFormat(const std::vector<V4L2FrameSizeOption>& options,
                                             const CaptureSizePreference& preference)
{
    std::optional<Candidate> best;
    for (const auto& option : options) {
        if (!isConvertiblePixelFormat(option.pixelFormat) || !usableSize(option)) {
            continue;
        }
        const Candidate candidate = candidateFor(option);
        if (!best || (candidate.reachesMinimumRate != best->reachesMinimumRate
                          ? candidate.reachesMinimumRate
                          : isBetter(candidate, *best, preference))) {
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
