#include "imaging/WarpKernel.h"

#include "ImagingTestSupport.h"
#include "LogCapture.h"
#include "imaging/FilterParameters.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace orvello::imaging {
namespace {

using testing::makeBitmap;
using testing::Rendered;

cv::Vec4b coordinates(int x, int y)
{
    return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255};
}

// Samples (dx, dy) away: argument 0 is the vector (dx, dy).
int shift(const OrvelloWarpArguments* arguments, const OrvelloWarpPoint* destination,
          OrvelloWarpPoint* source, uint32_t count)
{
    if (arguments->count != 1 || arguments->values[0].count != 2) {
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        source[i] = {destination[i].x + arguments->values[0].components[0],
                     destination[i].y + arguments->values[0].components[1]};
    }
    return 0;
}

// Only positions inside (10, 10, 8, 8) move; the domain says so.
std::atomic<int> boxedPositions{0};
int shiftInBox(const OrvelloWarpArguments*, const OrvelloWarpPoint* destination,
               OrvelloWarpPoint* source, uint32_t count)
{
    boxedPositions += static_cast<int>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto& p = destination[i];
        const bool inside = p.x > 10 && p.x < 18 && p.y > 10 && p.y < 18;
        source[i] = inside ? OrvelloWarpPoint{p.x + 3, p.y} : p;
    }
    return 0;
}
int boxDomain(const OrvelloWarpArguments*, OrvelloWarpRect* domain)
{
    *domain = {10, 10, 8, 8};
    return 0;
}

int wild(const OrvelloWarpArguments*, const OrvelloWarpPoint* destination, OrvelloWarpPoint* source,
         uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        source[i] = i % 2 ? OrvelloWarpPoint{1e300, -1e300}
                          : OrvelloWarpPoint{std::nan(""), destination[i].y};
    }
    return 0;
}

WarpKernel::RegionOfInterest grownBy(double dx, double dy)
{
    return [dx, dy](int, const Rect& r) {
        return r.insetBy(-dx, -dy);
    };
}

class WarpKernelTest : public ::testing::Test {
protected:
    Bitmap bitmap_ = makeBitmap(48, 40, coordinates);
    Image image_{bitmap_};
};

TEST_F(WarpKernelTest, OutputSamplesWhereTheFunctionPoints)
{
    const WarpKernel kernel = WarpKernel::fromFunctions("shift", shift);
    const auto warped =
        kernel.apply(image_.extent(), grownBy(3, 3), image_.clampedToExtent(), {Vector(2, -3)});
    ASSERT_TRUE(warped);
    EXPECT_EQ(warped->operationName(), "warp:shift");
    EXPECT_EQ(*warped->parameters().vector("argument0"), Vector(2, -3));
    EXPECT_EQ(warped->extent(), image_.extent());
    const Rendered out(*warped, image_.extent());
    EXPECT_EQ(out.at(10, 20), coordinates(12, 17));
    EXPECT_EQ(out.at(47, 0), coordinates(47, 0)); // clamped input: edges repeat
}

TEST_F(WarpKernelTest, RegionOfInterestIsWhatRenderingReads)
{
    const WarpKernel kernel = WarpKernel::fromFunctions("shift", shift);
    const Image clamped = image_.clampedToExtent();
    const auto warped = kernel.apply(image_.extent(), grownBy(1, 5), clamped, {Vector(0, 4)});
    ASSERT_TRUE(warped);
    EXPECT_EQ(*warped->regionOfInterest(clamped, Rect{10, 10, 4, 4}), (Rect{9, 5, 6, 14}));
    // The input is rendered only for that region: a kernel that reaches
    // further than its region of interest reads repeated edge pixels of it.
    const auto overreaching = kernel.apply(image_.extent(), grownBy(1, 2), clamped, {Vector(0, 4)});
    ASSERT_TRUE(overreaching);
    const Rendered out(*overreaching, Rect{10, 10, 4, 4});
    EXPECT_EQ(out.at(0, 0)[1], 14); // y 10 samples y 14: inside the region
    EXPECT_EQ(out.at(0, 3)[1], 15); // y 13 wants y 17; the region ends at 15
}

TEST_F(WarpKernelTest, OnlyTheDomainIsWarped)
{
    const WarpKernel kernel = WarpKernel::fromFunctions("box", shiftInBox, boxDomain);
    const auto warped = kernel.apply(image_.extent(), grownBy(4, 1), image_.clampedToExtent(), {});
    ASSERT_TRUE(warped);
    boxedPositions = 0;
    const Rendered out(*warped, image_.extent());
    EXPECT_LE(boxedPositions.load(), 10 * 10); // the box and a pixel around it
    EXPECT_EQ(out.at(12, 12), coordinates(15, 12));
    EXPECT_EQ(out.at(5, 5), coordinates(5, 5));
    EXPECT_EQ(out.at(30, 12), coordinates(30, 12));
    // A region away from the domain never calls the kernel.
    boxedPositions = 0;
    const Rendered away(*warped, Rect{30, 25, 10, 10});
    EXPECT_EQ(boxedPositions.load(), 0);
    EXPECT_EQ(away.at(0, 0), coordinates(30, 25));
}

TEST_F(WarpKernelTest, AStepThatTwoOthersReadIsRenderedOnce)
{
    // The frame path's blend reads the warped frame twice: sharp, and
    // blurred as the background.
    const WarpKernel kernel = WarpKernel::fromFunctions("box", shiftInBox, boxDomain);
    const auto warped = kernel.apply(image_.extent(), grownBy(4, 1), image_.clampedToExtent(), {});
    ASSERT_TRUE(warped);
    const Image background =
        warped->clampedToExtent().gaussianBlurred(2).croppedTo(image_.extent());
    const auto blended = warped->applyingFilter(
        "CIBlendWithMask", {{std::string(kInputBackgroundImageKey), background},
                            {std::string(kInputMaskImageKey),
                             Image(testing::solidBitmap(48, 40, {255, 255, 255, 255}))}});
    ASSERT_TRUE(blended);
    boxedPositions = 0;
    const Rendered out(*blended, image_.extent());
    EXPECT_LE(boxedPositions.load(), 10 * 10);
    EXPECT_EQ(out.at(12, 12), coordinates(15, 12)); // the sharp warped input
}

TEST_F(WarpKernelTest, RejectedArgumentsAndEmptyInputsGiveNothing)
{
    const WarpKernel kernel = WarpKernel::fromFunctions("shift", shift);
    EXPECT_FALSE(kernel.apply(image_.extent(), grownBy(1, 1), image_, {1.0}));
    EXPECT_FALSE(kernel.apply(image_.extent(), grownBy(1, 1), Image(), {Vector(1, 1)}));
    EXPECT_FALSE(kernel.apply(Rect{}, grownBy(1, 1), image_, {Vector(1, 1)}));
    EXPECT_FALSE(kernel.apply(image_.extent(), grownBy(1, 1), image_,
                              std::vector<WarpKernel::Argument>(17, 1.0)));
}

TEST_F(WarpKernelTest, WildPositionsStayInsideTheInput)
{
    const WarpKernel kernel = WarpKernel::fromFunctions("wild", wild);
    const auto warped = kernel.apply(image_.extent(), grownBy(1, 1), image_.clampedToExtent(), {});
    ASSERT_TRUE(warped);
    const Rendered out(*warped, image_.extent()); // must not crash
    EXPECT_EQ(out.at(0, 0)[3], 255);
}

TEST(WarpKernelLoadTest, MissingOrForeignLibrariesGiveNoKernel)
{
    EXPECT_FALSE(WarpKernel::load("/nonexistent/default.metallib", "eyeLift"));
    // A file that is no shared object.
    const std::string junk = ::testing::TempDir() + "/junk.metallib";
    std::ofstream(junk) << "not a library";
    EXPECT_FALSE(WarpKernel::load(junk, "eyeLift"));
    // A real library without the warp-kernel ABI.
    EXPECT_FALSE(WarpKernel::load("/lib/x86_64-linux-gnu/libm.so.6", "cos"));
    EXPECT_FALSE(WarpKernel::load(ORVELLO_EYELIFT_LIBRARY, ""));
}

// A library cut short is refused before it is mapped: loading it must neither
// fault nor load it, and says once which file is damaged.
TEST(WarpKernelLoadTest, ALibraryCutShortIsRefusedWithOneLine)
{
    namespace fs = std::filesystem;
    const fs::path original(ORVELLO_EYELIFT_LIBRARY);
    const auto fullSize = fs::file_size(original);
    ASSERT_GT(fullSize, 16384u);
    const fs::path damaged = fs::path(::testing::TempDir()) / "cut-short.metallib";
    for (const std::uintmax_t size :
         {std::uintmax_t{0}, std::uintmax_t{63}, std::uintmax_t{1024}, std::uintmax_t{4096},
          std::uintmax_t{8192}, std::uintmax_t{16384}, fullSize / 2, fullSize - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        fs::copy_file(original, damaged, fs::copy_options::overwrite_existing);
        fs::resize_file(damaged, size);
        ::orvello::testing::LogCapture log;
        EXPECT_FALSE(WarpKernel::load(damaged, "eyeLift"));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find(damaged.string()), std::string::npos) << lines[0].message;
        // Imaging logs under its own subsystem, not the application's.
        EXPECT_EQ(lines[0].category, "io.orvello.imaging.WarpKernel");
        EXPECT_EQ(lines[0].level, LogLevel::Error);
    }
    // The whole file still loads.
    fs::copy_file(original, damaged, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(WarpKernel::load(damaged, "eyeLift"));
}

} // namespace
} // namespace orvello::imaging
