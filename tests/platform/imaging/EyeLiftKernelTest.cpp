// The eye-lift kernel library as the renderer loads it: its contract on
// arguments, bounds, the amount and where it acts.
#include "imaging/WarpKernel.h"
#include "imaging/WarpKernelAbi.h"

#include <cmath>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace orvello::imaging {
namespace {

// Opens the kernel library directly and calls its two C functions: warp_ maps output positions to
// the positions they are sampled from, and domain_ gives the rectangle in which anything moves. y
// grows upwards here, so the upper lid has the larger y.
class EyeLiftKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ORVELLO_EYELIFT_LIBRARY)) {
            GTEST_SKIP() << "the kernel library is not built";
        }
        // RTLD_NOW resolves all symbols at once, so an unresolved function fails here and not in
        // the middle of a test. RTLD_LOCAL keeps the library's symbols from serving others.
        library_ = dlopen(ORVELLO_EYELIFT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr);
        // dlsym returns an untyped pointer and cannot check signatures; the cast is right only
        // while the library is built against the same ABI header.
        warp_ = reinterpret_cast<OrvelloWarpFunction>(dlsym(library_, "eyeLift"));
        domain_ = reinterpret_cast<OrvelloWarpDomainFunction>(dlsym(library_, "eyeLiftDomain"));
        ASSERT_NE(warp_, nullptr);
        ASSERT_NE(domain_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no library to
        // close.
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }

    struct Call {
        std::vector<OrvelloWarpArgument> values;
        // The result points into values, so the Call has to outlive it and values must not be
        // resized meanwhile.
        OrvelloWarpArguments arguments() const
        {
            return {ORVELLO_WARP_ABI_VERSION, static_cast<uint32_t>(values.size()), values.data()};
        }
    };

    // Packs the three kernel arguments in their fixed order. An eye is given as the x of its
    // middle, the y of its lower lid, its width and the y of its upper lid.
    static Call eyes(const double left[4], const double right[4], double amount)
    {
        Call call;
        call.values.push_back({{left[0], left[1], left[2], left[3]}, 4});
        call.values.push_back({{right[0], right[1], right[2], right[3]}, 4});
        call.values.push_back({{amount, 0, 0, 0}, 1});
        return call;
    }

    OrvelloWarpPoint sample(const Call& call, double x, double y) const
    {
        const OrvelloWarpArguments arguments = call.arguments();
        const OrvelloWarpPoint destination{x, y};
        OrvelloWarpPoint source{};
        // Sends a batch of one point; a return value of 0 means success. EXPECT is used because
        // ASSERT cannot leave a function that returns a value.
        EXPECT_EQ(warp_(&arguments, &destination, &source, 1), 0);
        return source;
    }

    void* library_ = nullptr;
    OrvelloWarpFunction warp_ = nullptr;
    OrvelloWarpDomainFunction domain_ = nullptr;
};

// A frontal face in a 1280 x 720 frame: eyes 60 pixels wide.
const double kLeftEye[4] = {740, 400, 60, 420};
const double kRightEye[4] = {540, 402, 56, 421};

TEST_F(EyeLiftKernelTest, LoadsThroughTheWarpKernelLoader)
{
    const auto kernel = WarpKernel::load(ORVELLO_EYELIFT_LIBRARY, "eyeLift");
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->name(), "eyeLift");
    EXPECT_FALSE(WarpKernel::load(ORVELLO_EYELIFT_LIBRARY, "noSuchFunction"));
}

TEST_F(EyeLiftKernelTest, RejectsArgumentsOfAnotherShape)
{
    Call wrongCount = eyes(kLeftEye, kRightEye, 0.5);
    wrongCount.values.pop_back();
    Call numberForVector = eyes(kLeftEye, kRightEye, 0.5);
    // The four numbers are still there, but the declared count makes the argument a single number.
    numberForVector.values[0].count = 1;
    Call oldAbi = eyes(kLeftEye, kRightEye, 0.5);
    for (const Call* call : {&wrongCount, &numberForVector}) {
        const OrvelloWarpArguments arguments = call->arguments();
        // With a point count of zero there is nothing to read or write, so null pointers will do
        // and only the arguments are judged.
        EXPECT_NE(warp_(&arguments, nullptr, nullptr, 0), 0);
    }
    OrvelloWarpArguments arguments = oldAbi.arguments();
    // The unchanged arguments pass, so the refusal further down can come only from the version
    // number.
    EXPECT_EQ(warp_(&arguments, nullptr, nullptr, 0), 0);
    arguments.abiVersion = 99;
    EXPECT_NE(warp_(&arguments, nullptr, nullptr, 0), 0);
}

TEST_F(EyeLiftKernelTest, StaysWithinTheBoundsForEveryAmount)
{
    const double widest = std::max(kLeftEye[2], kRightEye[2]);
    // With the wider eye at 60 pixels this allows 0.24 * 60 + 2 = 16.4 pixels.
    const double vertical = 0.24 * widest + 2;
    // A fixed seed draws the same points in each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> x(400, 880), y(300, 520);
    // 3.0 has to keep to the same bounds as 1.0, and negative amounts and NaN have to act like 0.
    for (const double amount : {0.0, 0.1, 0.5, 1.0, 3.0, -1.0, std::nan("")}) {
        const Call call = eyes(kLeftEye, kRightEye, amount);
        double largest = 0;
        for (int i = 0; i < 20000; ++i) {
            const double px = x(random), py = y(random);
            const OrvelloWarpPoint s = sample(call, px, py);
            ASSERT_LE(std::abs(s.x - px), 1.0);
            ASSERT_LE(std::abs(s.y - py), vertical);
            largest = std::max(largest, std::abs(s.y - py));
        }
        // Written as a negation because comparisons with NaN are false; amount <= 0 would send NaN
        // to the other branch.
        if (!(amount > 0)) {
            EXPECT_EQ(largest, 0) << amount; // vanishes at 0 (and below, and for NaN)
        } else {
            EXPECT_GT(largest, 0.5) << amount;
        }
    }
}

TEST_F(EyeLiftKernelTest, GrowsWithTheAmountAndLiftsTheUpperLid)
{
    // Right above the upper lid's middle, the output shows content from
    // lower down: the lid moved up.
    const double x = kLeftEye[0], y = kLeftEye[3] + 0.5;
    double previous = 0;
    for (const double amount : {0.25, 0.5, 0.75, 1.0}) {
        // The warp tells where an output pixel takes its content from, so a source below y means
        // that content has been lifted by the difference.
        const double lift = y - sample(eyes(kLeftEye, kRightEye, amount), x, y).y;
        EXPECT_GT(lift, previous) << amount;
        previous = lift;
    }
    // At full amount the lid has to rise by more than 0.08 * 60 = 4.8 pixels.
    EXPECT_GT(previous, 0.08 * kLeftEye[2]);
    // The lower lid moves much less than the upper one.
    const Call call = eyes(kLeftEye, kRightEye, 1.0);
    const double lowerLift = kLeftEye[1] - sample(call, x, kLeftEye[1]).y;
    EXPECT_LT(lowerLift, 0.5 * previous);
    EXPECT_GE(lowerLift, 0);
}

TEST_F(EyeLiftKernelTest, ActsOnTheEyeRegionsOnly)
{
    const Call call = eyes(kLeftEye, kRightEye, 1.0);
    const OrvelloWarpArguments arguments = call.arguments();
    OrvelloWarpRect domain{};
    ASSERT_EQ(domain_(&arguments, &domain), 0);
    // The domain holds both eyes and stays near them.
    EXPECT_LE(domain.x, kRightEye[0] - kRightEye[2] / 2);
    EXPECT_GE(domain.x + domain.width, kLeftEye[0] + kLeftEye[2] / 2);
    // At most twice the 200 pixels between the eye middles, and in height three eye widths or 180
    // pixels.
    EXPECT_LT(domain.width, 2 * (kLeftEye[0] - kRightEye[0]));
    EXPECT_LT(domain.height, 3 * kLeftEye[2]);
    // Outside it nothing moves: the nose between the eyes below them, the
    // mouth, the forehead, the frame corners.
    for (const auto& p :
         {OrvelloWarpPoint{640, 330}, OrvelloWarpPoint{640, 250}, OrvelloWarpPoint{740, 520},
          OrvelloWarpPoint{0.5, 0.5}, OrvelloWarpPoint{1279.5, 719.5}}) {
        const OrvelloWarpPoint s = sample(call, p.x, p.y);
        EXPECT_EQ(s.x, p.x);
        EXPECT_EQ(s.y, p.y);
    }
    // And every position that does move lies inside the domain.
    for (double y = 300; y < 540; y += 1.5) {
        for (double x = 420; x < 860; x += 1.5) {
            const OrvelloWarpPoint s = sample(call, x, y);
            // Only vertical movement is looked at; a purely horizontal shift would pass this loop
            // unnoticed.
            if (s.y != y) {
                ASSERT_GE(x, domain.x);
                ASSERT_LE(x, domain.x + domain.width);
                ASSERT_GE(y, domain.y);
                ASSERT_LE(y, domain.y + domain.height);
            }
        }
    }
    // At amount 0 the domain is empty.
    const Call still = eyes(kLeftEye, kRightEye, 0);
    const OrvelloWarpArguments stillArguments = still.arguments();
    ASSERT_EQ(domain_(&stillArguments, &domain), 0);
    // The product is zero as soon as one side is, so either form of empty rectangle is accepted.
    EXPECT_EQ(domain.width * domain.height, 0);
}

TEST_F(EyeLiftKernelTest, KeepsThePictureInOrder)
{
    // Along a column through the eye, sample positions never run backwards,
    // so the warp folds nothing over.
    const Call call = eyes(kLeftEye, kRightEye, 1.0);
    // The middle of the eye and a column to either side, both within the half width of 30 pixels.
    for (const double x : {kLeftEye[0] - 20, kLeftEye[0], kLeftEye[0] + 25}) {
        // Lower than any position the warp can return here, so the first comparison passes.
        double previous = -1e9;
        for (double y = 340; y < 500; y += 0.25) {
            const double s = sample(call, x, y).y;
            // The comparison is strict, so two neighbouring rows a quarter pixel apart may not
            // sample the same position either.
            EXPECT_GT(s, previous) << x << " " << y;
            previous = s;
        }
    }
}

} // namespace
} // namespace orvello::imaging
