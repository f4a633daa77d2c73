#include "pipeline/SmoothFaceTracker.h"

#include <atomic>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace orvello;

namespace {

constexpr double kTolerance = 1e-12;

void expectRectNear(const Rect& actual, const Rect& expected, double tolerance = kTolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.width, expected.width, tolerance);
    EXPECT_NEAR(actual.height, expected.height, tolerance);
}

} // namespace

TEST(SmoothFaceTrackerTest, StartsWithTheWholeFrame)
{
    SmoothFaceTracker tracker;
    EXPECT_EQ(tracker.currentCropRect(), (Rect{0, 0, 1, 1}));
    // These defaults matter below: tests that set nothing rely on a factor of 0.08, a deadband of
    // 0.02 and the upper-third position.
    EXPECT_EQ(tracker.smoothingFactor(), 0.08);
    EXPECT_EQ(tracker.deadbandThreshold(), 0.02);
    EXPECT_EQ(tracker.headPosition(), HeadPosition::upperThird);
}

TEST(SmoothFaceTrackerTest, TargetsForZoomFaceAndHeadPosition)
{
    const struct {
        const char* name;
        std::optional<Rect> face;
        double zoom;
        HeadPosition position;
        Rect target;
    } cases[] = {
        // At zoom 1 (or below) the crop is the frame, wherever the face is.
        {"zoom 1", Rect{0.1, 0.1, 0.2, 0.2}, 1.0, HeadPosition::center, {0, 0, 1, 1}},
        {"zoom below 1", Rect{0.7, 0.6, 0.2, 0.2}, 0.5, HeadPosition::upperThird, {0, 0, 1, 1}},
        {"zoom 2, no face", std::nullopt, 2.0, HeadPosition::upperThird, {0.25, 0.25, 0.5, 0.5}},
        // Eye line 0.3 + 0.62 * 0.2 = 0.424.
        {"zoom 2, centre",
         Rect{0.4, 0.3, 0.2, 0.2},
         2.0,
         HeadPosition::center,
         {0.25, 0.174, 0.5, 0.5}},
        {"zoom 2, upper third",
         Rect{0.4, 0.3, 0.2, 0.2},
         2.0,
         HeadPosition::upperThird,
         {0.25, 0.424 - 1.0 / 12 - 0.25, 0.5, 0.5}},
        // Near the top the centre is clamped to 0.75: the crop's top edge is the frame's.
        {"zoom 2, top edge",
         Rect{0.4, 0.8, 0.2, 0.2},
         2.0,
         HeadPosition::center,
         {0.25, 0.5, 0.5, 0.5}},
        // Near the left edge the centre is raised to 0.25.
        {"zoom 2, left edge",
         Rect{0.0, 0.3, 0.1, 0.2},
         2.0,
         HeadPosition::center,
         {0.0, 0.174, 0.5, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, since the deadband compares with the previous target and
        // could otherwise carry one case's result into the next.
        SmoothFaceTracker tracker;
        tracker.setHeadPosition(c.position);
        tracker.updateTarget(c.face, c.zoom);
        expectRectNear(tracker.targetCropRect(), c.target);
    }
}

TEST(SmoothFaceTrackerTest, UpperThirdPutsTheEyeLineTwoThirdsUpTheCrop)
{
    SmoothFaceTracker tracker;
    const Rect face{0.4, 0.3, 0.2, 0.2};
    tracker.updateTarget(face, 2.0);
    const Rect target = tracker.targetCropRect();
    // The crop is 1 / 2 = 0.5 high and the eye line is at 0.424. Its centre sits a sixth of the
    // height lower, at 0.424 - 0.0833 = 0.3407, so the bottom edge is 0.3407 - 0.25 = 0.0907.
    EXPECT_NEAR(target.y, 0.0906666666666667, 1e-12);
    const double eyeY = face.y + 0.62 * face.height;
    EXPECT_NEAR((eyeY - target.minY()) / target.height, 2.0 / 3.0, 1e-12);
}

TEST(SmoothFaceTrackerTest, DeadbandIsStrictAndMeasuredAgainstTheTarget)
{
    // Zoom 2 with a face whose eye line is at the centre: target centre (0.5, 0.5).
    const auto faceCenteredAt = [](double x, double y) {
        // Undoes the eye-line formula: y - 0.124 + 0.62 * 0.2 gives y again. Centres near 0.5 are
        // also far from the clamping limits of 0.25 and 0.75, so a move reaches the target in
        // full.
        return Rect{x - 0.1, y - 0.62 * 0.2, 0.2, 0.2};
    };
    const struct {
        const char* name;
        double moveX;
        double moveY;
        bool replaces;
    } cases[] = {
        {"exactly the threshold in x", 0.02, 0, false},
        {"exactly the threshold in y", 0, 0.02, false},
        {"just above in x", 0.0201, 0, true},
        {"just above in y", 0, -0.0201, true},
        {"below in both", 0.015, 0.015, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmoothFaceTracker tracker;
        tracker.setHeadPosition(HeadPosition::center);
        tracker.updateTarget(faceCenteredAt(0.5, 0.5), 2.0);
        const Rect before = tracker.targetCropRect();
        // The current crop is still the whole frame, as advance() was not called. Measured against
        // that, the size would differ by 0.5 and every case would replace the target. The last
        // case also shows that the axes are judged separately: 0.015 in both is 0.0212 along the
        // diagonal, yet the target stays.
        tracker.updateTarget(faceCenteredAt(0.5 + c.moveX, 0.5 + c.moveY), 2.0);
        EXPECT_EQ(tracker.targetCropRect() != before, c.replaces);
    }
}

TEST(SmoothFaceTrackerTest, ASizeChangeOfExactlyOneHundredthIsIgnored)
{
    SmoothFaceTracker tracker;
    tracker.updateTarget(std::nullopt, 2.0); // size 0.5
    const Rect before = tracker.targetCropRect();
    tracker.updateTarget(std::nullopt, 1.0 / 0.51); // size 0.51, centre unchanged
    EXPECT_EQ(tracker.targetCropRect(), before);
    // The ignored update left the size at 0.5, so the difference here is 0.0101 and counts.
    // Against 0.51 it would be only 0.0001.
    tracker.updateTarget(std::nullopt, 1.0 / 0.5101);
    EXPECT_NE(tracker.targetCropRect(), before);
}

TEST(SmoothFaceTrackerTest, GlidesByTheSmoothingFactorPerFrame)
{
    SmoothFaceTracker tracker;
    tracker.updateTarget(std::nullopt, 2.0);
    // Each frame leaves 0.92 of the distance, so after 2000 frames nothing measurable remains and
    // the jump below starts from rest.
    for (int i = 0; i < 2000; ++i) {
        tracker.advance();
    }
    const Rect start = tracker.currentCropRect();
    expectRectNear(start, {0.25, 0.25, 0.5, 0.5}, 1e-9);

    // A target jump of 0.1 in x: 0.008 in the first frame, 0.00736 in the second.
    tracker.setHeadPosition(HeadPosition::center);
    tracker.updateTarget(Rect{0.5, 0.5 - 0.124, 0.2, 0.2}, 2.0); // centre x 0.6
    ASSERT_NEAR(tracker.targetCropRect().x - start.x, 0.1, 1e-9);
    // Each advance() changes the state, so the two calls need separate statements in this order.
    // The second step is 0.08 of the remaining 0.092, which is 0.00736.
    const double first = tracker.advance().x - start.x;
    const double second = tracker.advance().x - start.x - first;
    EXPECT_NEAR(first, 0.008, 1e-9);
    EXPECT_NEAR(second, 0.00736, 1e-9);
}

// Whatever number it is handed, the tracker gives a crop inside the frame
// with something in it.
TEST(SmoothFaceTrackerTest, AnyZoomAndSmoothingGiveACropInsideTheFrame)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double zoom;
        double smoothing;
        double size; // of the crop once it has settled
    };
    for (const Case& c : {
             Case{0, 1, 1},
             Case{-5, 1, 1},
             Case{nan, 1, 1},
             Case{100, 1, 0.01},
             Case{1e308, 1, 0.01},
             Case{infinity, 1, 0.01},
             Case{2, 5, 0.5}, // beyond 1: lands at once
             Case{2, 1e308, 0.5},
             Case{2, nan, 0.5},
             Case{2, 0, 1}, // holds where it is: the whole frame
             Case{2, -1e308, 1},
         }) {
        SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << ", smoothing " << c.smoothing);
        SmoothFaceTracker tracker;
        tracker.setSmoothingFactor(c.smoothing);
        Rect crop;
        for (int frame = 0; frame < 5; ++frame) {
            tracker.updateTarget(Rect{0.6, 0.5, 0.2, 0.3}, c.zoom);
            crop = tracker.advance();
        }
        EXPECT_NEAR(crop.width, c.size, kTolerance);
        EXPECT_NEAR(crop.height, c.size, kTolerance);
        EXPECT_GE(crop.minX(), -kTolerance);
        EXPECT_GE(crop.minY(), -kTolerance);
        EXPECT_LE(crop.maxX(), 1 + kTolerance);
        EXPECT_LE(crop.maxY(), 1 + kTolerance);
    }
}

TEST(SmoothFaceTrackerTest, TheFirstFramesZoomInFromTheWholeFrame)
{
    SmoothFaceTracker tracker;
    tracker.updateTarget(std::nullopt, 1.6);
    const Rect first = tracker.advance();
    // Zoom 1.6 gives a target width of 0.625, so the first frame has width 1 - 0.375 * 0.08 = 0.97
    // instead of jumping to the target.
    EXPECT_NEAR(first.width, 1 - (1 - 0.625) * 0.08, 1e-12);
    EXPECT_LT(first.width, 1.0);
}

TEST(SmoothFaceTrackerTest, JitterInsideTheDeadbandLeavesThePictureStill)
{
    SmoothFaceTracker tracker;
    tracker.setHeadPosition(HeadPosition::center);
    // Every offset is below 0.02, though neighbours differ by up to 0.029 (0.015 to -0.014).
    // Comparing with the last detection instead of the target would let the picture move.
    const double offsets[] = {0.0, 0.012, -0.009, 0.015, -0.014, 0.004};
    tracker.updateTarget(Rect{0.4, 0.376, 0.2, 0.2}, 2.0);
    const Rect target = tracker.targetCropRect();
    for (int frame = 0; frame < 3000; ++frame) {
        const double jitter = offsets[frame % 6];
        tracker.updateTarget(Rect{0.4 + jitter, 0.376 - jitter, 0.2, 0.2}, 2.0);
        tracker.advance();
        ASSERT_EQ(tracker.targetCropRect(), target);
    }
    const Rect settled = tracker.currentCropRect();
    tracker.updateTarget(Rect{0.4 + 0.01, 0.376, 0.2, 0.2}, 2.0);
    // Converged to the representable limit: further frames change nothing.
    EXPECT_EQ(tracker.advance(), settled);
}

TEST(SmoothFaceTrackerTest, SettingsMayChangeWhileFramesAreProcessed)
{
    SmoothFaceTracker tracker;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            tracker.setSmoothingFactor(i % 2 ? 0.02 : 0.25);
            tracker.setHeadPosition(i % 2 ? HeadPosition::center : HeadPosition::upperThird);
        }
    });
    for (int frame = 0; frame < 20000; ++frame) {
        // The face sweeps its centre from x 0.4 to 0.596 and jumps back, so the target keeps being
        // replaced while the writer changes the settings.
        tracker.updateTarget(Rect{0.3 + (frame % 50) * 0.004, 0.3, 0.2, 0.2}, 1.6);
        const Rect crop = tracker.advance();
        // A blend of two rectangles inside the frame is inside it too, whichever factor between 0
        // and 1 the writer has just set. The right edge gets a tolerance because it is a sum and
        // may round.
        ASSERT_GE(crop.x, 0.0);
        ASSERT_LE(crop.maxX(), 1.0 + 1e-12);
    }
    // Must come before join(), as the writer loops until it sees the flag.
    done = true;
    writer.join();
}
