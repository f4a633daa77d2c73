#include "DemoScene.h"

#include <cmath>
#include <gtest/gtest.h>

namespace orvello::demo {
namespace {

constexpr int kFps = 30;

TEST(DemoScene, PlaysEveryMovementTheTrackerMustHandle)
{
    const DemoScene scene(kFps, 16.0 / 9.0);
    const auto at = [&](double seconds) {
        return scene.placementsAt(std::uint64_t(std::lround(seconds * kFps)));
    };

    // Slow drift: small steps, always in frame.
    double largestStep = 0;
    for (int frame = 1; frame < 6 * kFps; ++frame) {
        const auto before = scene.placementsAt(std::uint64_t(frame - 1));
        const auto now = scene.placementsAt(std::uint64_t(frame));
        ASSERT_EQ(now.size(), 1u);
        largestStep = std::max(largestStep, std::abs(now[0].centerX - before[0].centerX));
    }
    EXPECT_LT(largestStep, 0.005);
    EXPECT_GT(at(5.9)[0].centerX - at(0)[0].centerX, 0.2);

    // The jump: one frame, a large distance.
    EXPECT_GT(std::abs(at(6.0)[0].centerX - at(5.97)[0].centerX), 0.2);

    // Jitter below the tracker's deadband of 0.02.
    const auto rest = at(6.0)[0];
    for (double t = 6.0; t < 10.0; t += 1.0 / kFps) {
        const auto placement = at(t);
        ASSERT_EQ(placement.size(), 1u);
        EXPECT_LT(std::abs(placement[0].centerX - rest.centerX), 0.02);
        EXPECT_LT(std::abs(placement[0].centerY - rest.centerY), 0.02);
    }
    EXPECT_NE(at(7.1)[0], at(7.2)[0]);

    // Out of the frame, and back.
    EXPECT_TRUE(at(12.0).empty());
    EXPECT_EQ(at(14.5).size(), 1u);

    // A second, smaller face for a while.
    const auto two = at(18.0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_LT(two[1].height, two[0].height);
    EXPECT_EQ(at(22.0).size(), 1u);

    // And the loop closes without a jump.
    EXPECT_LT(std::abs(at(23.99)[0].centerX - at(0.0)[0].centerX), 0.01);
    EXPECT_EQ(at(DemoScene::kSeconds + 3.0), at(3.0));
}

} // namespace
} // namespace orvello::demo
