#include "DemoScene.h"

#include <cmath>

namespace orvello::demo {

namespace {

double lerp(double from, double to, double fraction)
{
    return from + (to - from) * fraction;
}

// Smooth start and end of a movement.
double ease(double fraction)
{
    // Maps 0 to 0 and 1 to 1 with zero slope at both ends; 0.25 gives about 0.16.
    return fraction * fraction * (3.0 - 2.0 * fraction);
}

constexpr double kRestY = 0.56;
constexpr double kStartX = 0.35;
constexpr double kDriftEndX = 0.62;
constexpr double kJumpX = 0.28;
constexpr double kOutsideX = 1.6;
constexpr double kBackX = 0.5;
constexpr double kSecondFaceEndX = 0.62;

} // namespace

DemoScene::DemoScene(int framesPerSecond, double aspectRatio)
    : framesPerSecond_(framesPerSecond > 0 ? framesPerSecond : 30),
      aspectRatio_(aspectRatio > 0 ? aspectRatio : 16.0 / 9.0)
{
}

std::uint64_t DemoScene::frameAt(std::uint64_t nanosecondsSinceStart) const
{
    // Whole seconds first, so the product cannot overflow in any uptime.
    const std::uint64_t perSecond = 1'000'000'000ULL;
    return nanosecondsSinceStart / perSecond * std::uint64_t(framesPerSecond_) +
           nanosecondsSinceStart % perSecond * std::uint64_t(framesPerSecond_) / perSecond;
}

double DemoScene::secondsOf(std::uint64_t frame) const
{
    return std::fmod(double(frame) / double(framesPerSecond_), kSeconds);
}

const char* DemoScene::movementAt(double seconds)
{
    const double t = std::fmod(seconds, kSeconds);
    if (t < 6.0) {
        return "drifting right";
    }
    if (t < 10.0) {
        return "jumped left, jitter";
    }
    if (t < 11.0) {
        return "walking out";
    }
    if (t < 13.0) {
        return "nobody";
    }
    if (t < 15.0) {
        return "walking back in";
    }
    if (t < 21.0) {
        return "a second face";
    }
    return "drifting back";
}

std::vector<PortraitPlacement> DemoScene::placementsAt(std::uint64_t frame) const
{
    const double t = secondsOf(frame);
    double x = kStartX;
    double y = kRestY;
    if (t < 6.0) {
        x = lerp(kStartX, kDriftEndX, t / 6.0);
    } else if (t < 10.0) {
        // Two incommensurate sines: irregular, bounded, repeatable.
        const double phase = (t - 6.0) * 2.0 * M_PI;
        x = kJumpX + kJitterAmplitude * (0.6 * std::sin(phase * 3.1) + 0.4 * std::sin(phase * 7.3));
        y = kRestY +
            kJitterAmplitude * (0.6 * std::sin(phase * 2.3 + 1.0) + 0.4 * std::sin(phase * 5.9));
    } else if (t < 11.0) {
        x = lerp(kJumpX, kOutsideX, ease(t - 10.0));
    } else if (t < 13.0) {
        x = kOutsideX;
    } else if (t < 14.0) {
        x = lerp(kOutsideX, kBackX, ease(t - 13.0));
    } else if (t < 21.0) {
        x = lerp(kBackX, kSecondFaceEndX, (t - 14.0) / 7.0);
    } else {
        x = lerp(kSecondFaceEndX, kStartX, ease((t - 21.0) / 3.0));
    }

    std::vector<PortraitPlacement> placements;
    // The photo is square: it has left the frame once its half width is
    // past the edge.
    const double halfWidth = kMainHeight / 2.0 / aspectRatio_;
    if (x - halfWidth < 1.0 && x + halfWidth > 0.0) {
        placements.push_back({x, y, kMainHeight});
    }
    if (t >= 15.0 && t < 21.0) {
        placements.push_back({0.19, 0.34, kSecondHeight});
    }
    return placements;
}

} // namespace orvello::demo
