#pragma once

#include <cstdint>
#include <vector>

namespace orvello::demo {

// Where the portrait stands in one frame: the centre of the pasted photo in
// normalised frame coordinates (x to the right, y downwards, 0..1 across the
// frame; outside when it has left) and its height as a fraction of the
// frame's height.
struct PortraitPlacement {
    double centerX = 0;
    double centerY = 0;
    double height = 0;

    friend bool operator==(const PortraitPlacement&, const PortraitPlacement&) = default;
};

// The scripted loop the demo camera plays, kSeconds long and then again:
//
//   0 - 6 s    the person drifts slowly from left to right
//   6 s        a sudden jump to the left
//   6 - 10 s   jitter smaller than the tracker's deadband (at most
//              kJitterAmplitude, normalised) around that spot
//   10 - 11 s  walks out of the frame to the right
//   11 - 13 s  nobody in the frame
//   13 - 14 s  walks back in
//   15 - 21 s  a second, smaller face at the upper left
//   21 - 24 s  drifts back to where the loop starts
//
// A pure function of the frame number, so every run and every test sees the
// same frames.
class DemoScene {
public:
    static constexpr double kSeconds = 24.0;
    static constexpr double kJitterAmplitude = 0.008;
    static constexpr double kMainHeight = 0.8;
    static constexpr double kSecondHeight = 0.62;

    // aspectRatio: the frame's width over its height.
    DemoScene(int framesPerSecond, double aspectRatio);

    // The portraits of frame n (n counts from 0, at framesPerSecond); the
    // main person first. Portraits that have left the frame are left out.
    std::vector<PortraitPlacement> placementsAt(std::uint64_t frame) const;

    // The frame shown a time after the scene started: the scene keeps to
    // the clock, so a late frame shows where the scene is, not where the
    // previous one left it.
    std::uint64_t frameAt(std::uint64_t nanosecondsSinceStart) const;

    // Where frame n stands in the loop, 0 to kSeconds.
    double secondsOf(std::uint64_t frame) const;

    // What happens at that time of the loop, a few words ("drifting right").
    static const char* movementAt(double seconds);

private:
    int framesPerSecond_;
    double aspectRatio_;
};

} // namespace orvello::demo
