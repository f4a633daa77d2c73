// orvello-camera-view against the real extension process.

#include "ExtensionProcess.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>

namespace orvello {
namespace {

using namespace orvello::testing;

// Runs orvello-camera-view as a child process and judges it by its exit status, its printed text
// and the PNG it writes. Tests that need a camera call startExtension() first; run() then launches
// the tool on the same runtime directory, so that it finds that extension. The statuses told apart
// are 0 for success, 1 for a missing device and 2 for a wrong command line. exitCode() gives -1
// both for a timeout and for death by a signal, so neither passes for one of these.
int exitCode(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CameraViewToolTest : public ::testing::Test {
protected:
    void startExtension()
    {
        // The qualified name is needed: inside the class, a plain startExtension would find this
        // member and not the helper from the namespace.
        extension_ = testing::startExtension(runtime_.path());
        ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    }

    // Returns without waiting for the tool to end. The caller sets the deadline with
    // waitForExit(), and the read test has to send frames while the tool runs.
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& arguments)
    {
        return std::make_unique<ChildProcess>(ORVELLO_CAMERA_VIEW_PATH, arguments, runtime_.path());
    }

    RuntimeDirectory runtime_;
    // Declared after runtime_, so it is destroyed before the directory it runs in.
    std::unique_ptr<ChildProcess> extension_;
};

TEST_F(CameraViewToolTest, ListsTheVirtualCameraWithItsProperties)
{
    startExtension();

    const auto tool = run({"list"});
    ASSERT_EQ(exitCode(tool->waitForExit(10s)), 0) << tool->standardError();

    const std::string out = tool->standardOutput();
    EXPECT_TRUE(contains(out, "\"Orvello Camera\"")) << out;
    EXPECT_TRUE(contains(out, CommonConfig::deviceUUID().toString())) << out;
    EXPECT_TRUE(contains(out, "Manufacturer:    Korvane")) << out;
    EXPECT_TRUE(contains(out, "Transport:       virt")) << out;
    EXPECT_TRUE(contains(out, "Consumer active: \"0\"")) << out;
    EXPECT_TRUE(contains(out, "\"Orvello Camera Stream\", output, BGRA 1920x1080, 30.00 frames/s"))
        << out;
    EXPECT_TRUE(contains(out, "\"Orvello Camera Sink\", sink, BGRA 1920x1080, 30.00 frames/s"))
        << out;
}

TEST_F(CameraViewToolTest, ListsNothingWithoutAnExtension)
{
    const auto tool = run({"list"});
    // No devices is still a successful listing: status 0, unlike a read from a missing device,
    // which gives 1.
    ASSERT_EQ(exitCode(tool->waitForExit(10s)), 0);
    EXPECT_TRUE(contains(tool->standardOutput(), "No published devices."));
}

TEST_F(CameraViewToolTest, ReadsFramesAndSavesTheLastAsPng)
{
    startExtension();
    ExtensionSinkConnector connector;
    ASSERT_TRUE(connector.connect("Orvello Camera"));
    const auto png = runtime_.path() / "last.png";

    const auto tool = run({"read", "--frames", "5", "--seconds", "30", "--png", png.string()});
    ASSERT_TRUE(
        waitUntil([] { return readConsumerActive() == std::optional<std::string>("1"); }, 10s))
        << tool->standardError();

    // Frames until the reader has its five; it keeps the last one it got.
    std::uint64_t number = 0;
    // The predicate does the work: each poll sends one new frame, numbered from 1, until the tool
    // exits.
    const bool isDone = waitUntil(
        [&] {
            // A new buffer for each frame, because a reader may share the memory of one already
            // sent and would see it change.
            auto frame = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
            fillFrame(*frame, ++number);
            connector.send(frame);
            std::this_thread::sleep_for(20ms);
            return !tool->isRunning();
        },
        20s);
    connector.disconnect();
    ASSERT_TRUE(isDone) << "the reader did not finish";
    ASSERT_EQ(exitCode(tool->waitForExit(1s)), 0) << tool->standardError();
    EXPECT_TRUE(contains(tool->standardOutput(), "Read 5 frames from \"Orvello Camera\""))
        << tool->standardOutput();
    EXPECT_TRUE(contains(tool->standardOutput(), "Latency from host time: min"))
        << tool->standardOutput();

    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty()) << "no PNG written";
    ASSERT_EQ(image.cols, 1920);
    ASSERT_EQ(image.rows, 1080);
    // The byte comparison below needs all four channels, which IMREAD_UNCHANGED keeps.
    ASSERT_EQ(image.type(), CV_8UC4);
    std::uint64_t saved = 0;
    // The frame's number is read back from its first eight bytes, which are its first two BGRA
    // pixels.
    std::memcpy(&saved, image.ptr(0), sizeof(saved));
    // Which frame came last depends on timing: after 8 sends the reader may have saved number 5.
    // So the number is checked as a range, then used to check the whole picture.
    EXPECT_GE(saved, 1u);
    EXPECT_LE(saved, number);
    EXPECT_TRUE(isFrameIntact(image.ptr(0), image.step[0], image.cols, image.rows, saved))
        << "the PNG holds the frame's pixels exactly";
}

TEST_F(CameraViewToolTest, FailsClearlyOnAMissingDevice)
{
    const auto tool = run({"read", "--device", "No Such Camera", "--seconds", "1"});
    EXPECT_EQ(exitCode(tool->waitForExit(10s)), 1);
    EXPECT_TRUE(contains(tool->standardError(), "no published device \"No Such Camera\""))
        << tool->standardError();
}

TEST_F(CameraViewToolTest, RejectsAWrongCommandLineWithUsage)
{
    // The last case uses an option that read accepts but list must refuse.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"show"},
        {"read", "--frames"},
        {"read", "--frames", "0"},
        {"read", "--seconds", "soon"},
        {"read", "--fps", "30"},
        {"list", "--device", "x"},
    };
    for (const auto& arguments : wrong) {
        const auto tool = run(arguments);
        EXPECT_EQ(exitCode(tool->waitForExit(10s)), 2);
        EXPECT_TRUE(contains(tool->standardError(), "Usage: orvello-camera-view"))
            << tool->standardError();
    }
    const auto help = run({"--help"});
    EXPECT_EQ(exitCode(help->waitForExit(10s)), 0);
    EXPECT_TRUE(contains(help->standardOutput(), "Usage: orvello-camera-view"));
    // The manual page takes the program's name and version from this line.
    const auto version = run({"--version"});
    EXPECT_EQ(exitCode(version->waitForExit(10s)), 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(version->standardOutput().rfind("orvello-camera-view ", 0), 0u)
        << version->standardOutput();
    // The first newline must be the last character, so the output is one line. With empty output
    // both sides would equal npos; the prefix check above is what rejects that.
    EXPECT_EQ(version->standardOutput().find('\n'), version->standardOutput().size() - 1);
}

} // namespace
} // namespace orvello
