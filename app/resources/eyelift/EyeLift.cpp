// The eye-lift warp: lifts the upper eyelids and, less, the whole eye, so
// that eyes looking slightly down at a screen appear to open up towards the
// camera. Exported through the warp-kernel ABI (imaging/WarpKernelAbi.h).
//
// Arguments: the left eye and the right eye as (midX, minY, width, maxY) in
// the image's pixel coordinates (origin bottom-left), then the amount
// (0 to 1; values outside are limited to that range).
//
// The shape, for one eye of width w and the amount a, as an upward movement
// of the picture content:
//   - at most 0.12 × w × a, reached on the upper lid at the middle of the
//     eye; the lower lid moves a quarter of that, the eye's middle between;
//   - fading out smoothly over half an eye width below the lower lid (the
//     cheek stays) and over 0.6 eye widths above the upper lid (the brow
//     moves barely);
//   - across, full over the middle of the eye and fading out beyond its
//     corners (1.4 half-widths from the middle).
// Nothing moves sideways, and nothing outside those regions moves, so the
// warp keeps within 1 pixel horizontally and 0.24 × the wider eye's
// width + 2 pixels vertically, the room the caller's region of interest
// provides.
#include "imaging/WarpKernelAbi.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLift = 0.12;            // upper-lid lift per eye width at amount 1
constexpr double kLowerLidShare = 0.25;   // share of the lift at the lower lid
constexpr double kCheekFade = 0.5;        // eye widths below the lower lid
constexpr double kBrowFade = 0.6;         // eye widths above the upper lid
constexpr double kInnerHalfWidth = 0.5;   // half-widths of full effect
constexpr double kOuterHalfWidth = 1.4;   // half-widths where it ends
constexpr double kSmallestOpening = 0.25; // eye height per width used at least

struct Eye {
    double middleX = 0;
    double lowerLid = 0; // y
    double upperLid = 0; // y
    double width = 0;
    double lift = 0; // pixels at the upper lid

    bool isActive() const { return lift > 0; }
    double left() const { return middleX - kOuterHalfWidth * width / 2; }
    double right() const { return middleX + kOuterHalfWidth * width / 2; }
    double bottom() const { return lowerLid - kCheekFade * width; }
    double top() const { return upperLid + kBrowFade * width; }
};

double smoothstep(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3 - 2 * x);
}

bool isFinite(const OrvelloWarpArgument& argument)
{
    for (double component : argument.components) {
        if (!std::isfinite(component)) {
            return false;
        }
    }
    return true;
}

bool acceptsArguments(const OrvelloWarpArguments* arguments)
{
    return arguments != nullptr && arguments->abiVersion == ORVELLO_WARP_ABI_VERSION &&
           arguments->count == 3 && arguments->values != nullptr &&
           arguments->values[0].count == 4 && arguments->values[1].count == 4 &&
           arguments->values[2].count == 1;
}

double limitedAmount(const OrvelloWarpArguments* arguments)
{
    const double amount = arguments->values[2].components[0];
    return std::isfinite(amount) ? std::clamp(amount, 0.0, 1.0) : 0.0;
}

Eye makeEye(const OrvelloWarpArgument& vector, double amount)
{
    Eye eye;
    const double* v = vector.components;
    if (!isFinite(vector) || !(v[2] > 0) || !(v[3] >= v[1]) || !(amount > 0)) {
        return eye; // lift 0: inactive
    }
    eye.middleX = v[0];
    eye.width = v[2];
    // A nearly closed eye still gets a usable opening, so the profile below
    // stays gentle (the caller fades the amount out on a blink anyway).
    const double middleY = (v[1] + v[3]) / 2;
    const double opening = std::max(v[3] - v[1], kSmallestOpening * eye.width);
    eye.lowerLid = middleY - opening / 2;
    eye.upperLid = middleY + opening / 2;
    eye.lift = kLift * eye.width * amount;
    return eye;
}

// The upward movement of the content at (x, y) for one eye.
double movement(const Eye& eye, double x, double y)
{
    if (!eye.isActive() || x <= eye.left() || x >= eye.right() || y <= eye.bottom() ||
        y >= eye.top()) {
        return 0;
    }
    const double across = std::abs(x - eye.middleX) / (eye.width / 2);
    const double horizontal =
        1 - smoothstep((across - kInnerHalfWidth) / (kOuterHalfWidth - kInnerHalfWidth));
    double vertical;
    if (y < eye.lowerLid) {
        vertical = kLowerLidShare * smoothstep((y - eye.bottom()) / (eye.lowerLid - eye.bottom()));
    } else if (y < eye.upperLid) {
        vertical =
            kLowerLidShare +
            (1 - kLowerLidShare) * smoothstep((y - eye.lowerLid) / (eye.upperLid - eye.lowerLid));
    } else {
        vertical = 1 - smoothstep((y - eye.upperLid) / (eye.top() - eye.upperLid));
    }
    return eye.lift * horizontal * vertical;
}

double movement(const Eye& left, const Eye& right, double x, double y)
{
    const double a = movement(left, x, y);
    const double b = movement(right, x, y);
    return std::max(a, b);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t orvelloWarpAbiVersion(void)
{
    return ORVELLO_WARP_ABI_VERSION;
}

__attribute__((visibility("default"))) int eyeLift(const OrvelloWarpArguments* arguments,
                                                   const OrvelloWarpPoint* destination,
                                                   OrvelloWarpPoint* source, uint32_t count)
{
    if (!acceptsArguments(arguments)) {
        return 1;
    }
    if (count == 0) {
        return 0;
    }
    if (destination == nullptr || source == nullptr) {
        return 1;
    }
    const double amount = limitedAmount(arguments);
    const Eye left = makeEye(arguments->values[0], amount);
    const Eye right = makeEye(arguments->values[1], amount);
    const double limit = 0.24 * std::max(left.width, right.width) + 2;
    for (uint32_t i = 0; i < count; ++i) {
        const double x = destination[i].x;
        const double y = destination[i].y;
        // Content at q shows at q + movement(q); the output position p shows
        // the input position s with s + movement(s) = p, found by two steps
        // of fixed-point iteration (the movement changes slowly).
        double sampleY = y - movement(left, right, x, y);
        sampleY = y - movement(left, right, x, sampleY);
        sampleY = std::clamp(sampleY, y - limit, y + limit);
        source[i] = {x, sampleY};
    }
    return 0;
}

__attribute__((visibility("default"))) int eyeLiftDomain(const OrvelloWarpArguments* arguments,
                                                         OrvelloWarpRect* domain)
{
    if (!acceptsArguments(arguments) || domain == nullptr) {
        return 1;
    }
    const double amount = limitedAmount(arguments);
    const Eye eyes[2] = {makeEye(arguments->values[0], amount),
                         makeEye(arguments->values[1], amount)};
    bool any = false;
    double left = 0, right = 0, bottom = 0, top = 0;
    for (const Eye& eye : eyes) {
        if (!eye.isActive()) {
            continue;
        }
        // Output positions that can show moved content: the eye's region,
        // extended upwards by the largest movement.
        const double eyeTop = eye.top() + eye.lift;
        left = any ? std::min(left, eye.left()) : eye.left();
        right = any ? std::max(right, eye.right()) : eye.right();
        bottom = any ? std::min(bottom, eye.bottom()) : eye.bottom();
        top = any ? std::max(top, eyeTop) : eyeTop;
        any = true;
    }
    *domain = any ? OrvelloWarpRect{left, bottom, right - left, top - bottom}
                  : OrvelloWarpRect{0, 0, 0, 0};
    return 0;
}

} // extern "C"
