/*
 * Runs Bundle against a temporary directory that the fixture fills before a test and deletes
 * afterwards, then checks the directory layout around the running test program through
 * Bundle::main().
 */
#include "foundation/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

using namespace orvello;

namespace {

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique suffix over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/orvello-bundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        // The temporary stream closes at the end of the statement, so the content is written out
        // before a test reads it. The lines around the key must not stop it from being found.
        std::ofstream(directory_ / "Info")
            << "# comment\nCFBundleShortVersionString = 1.2\nbroken line\n";
        std::ofstream(directory_ / "default.metallib") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

} // namespace

TEST_F(BundleTest, FindsResourcesByNameAndExtension)
{
    const Bundle bundle(directory_);
    EXPECT_EQ(bundle.pathForResource("default", "metallib"), directory_ / "default.metallib");
    EXPECT_FALSE(bundle.pathForResource("missing", "metallib"));
    EXPECT_FALSE(bundle.pathForResource("../default", "metallib"));
    EXPECT_FALSE(bundle.pathForResource("..", ""));
}

TEST_F(BundleTest, ReadsInfoValuesAndReportsMissingOnes)
{
    const Bundle bundle(directory_);
    EXPECT_EQ(bundle.infoValue("CFBundleShortVersionString"), "1.2");
    EXPECT_FALSE(bundle.infoValue("CFBundleVersion"));
}

TEST(BundleMainTest, TheBuildTreeHasTheInstalledLayout)
{
    // Test programs live in <build>/tests, next to <build>/share/orvello.
    EXPECT_EQ(Bundle::main().resourcesDirectory().filename(), "orvello");
    EXPECT_EQ(Bundle::main().resourcesDirectory().parent_path().filename(), "share");
}
