#include "ExtensionProcess.h"
#include "PublishedCamerasOnly.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "pipeline/CameraPipeline.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace orvello;
using namespace orvello::testing;
using namespace std::chrono_literals;

namespace {

// Records the pipeline's reports; statuses and capture state arrive on the
// session queue, lists and frames on the main queue.
class Reports final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage&, const std::optional<Rect>& faceBox,
                        const Rect& crop) override
    {
        ++frames;
        lastFaceBox = faceBox;
        lastCrop = crop;
    }
    void didUpdateStatus(const QString& message) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back(message.toStdString());
    }
    void didUpdateCameras(const std::vector<VideoDeviceInfo>& list) override
    {
        cameraLists.push_back(list);
    }
    void didChangeCaptureActive(bool isActive) override
    {
        std::lock_guard lock(mutex);
        activeReports.push_back(isActive);
    }

    bool hasStatus(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
    std::optional<bool> lastActive()
    {
        std::lock_guard lock(mutex);
        return activeReports.empty() ? std::nullopt : std::optional<bool>(activeReports.back());
    }

    std::mutex mutex;
    std::vector<std::string> statuses;                     // guarded by mutex
    std::vector<bool> activeReports;                       // guarded by mutex
    int frames = 0;                                        // main thread
    std::optional<Rect> lastFaceBox;                       // main thread
    Rect lastCrop;                                         // main thread
    std::vector<std::vector<VideoDeviceInfo>> cameraLists; // main thread
};

// Runs the main queue (frames and lists arrive there) until the predicate holds.
bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 15s)
{
    return dispatch::RunLoop::runUntil(predicate, timeout);
}

bool isPublished(const std::string& uid)
{
    const auto devices = capture::CaptureDeviceDiscovery::systemDefault().publishedDevices();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& device) { return device->uniqueID() == uid; });
}

constexpr const char* kDemoA = "D3E0A000-0000-4000-8000-00000000000A";
constexpr const char* kDemoB = "D3E0B000-0000-4000-8000-00000000000B";

class CapturePipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ORVELLO_DEMO_PORTRAIT)) {
            GTEST_SKIP() << "the demo camera's portrait " << ORVELLO_DEMO_PORTRAIT
                         << " is missing (scripts/setup fetches it)";
        }
        output_ = runtime_.path() / "output";
        std::filesystem::create_directories(output_);
    }

    void TearDown() override
    {
        if (pipeline_) {
            pipeline_->stopCapture();
            pumpUntil([&] { return reports_->hasStatus("Camera stopped"); }, 5s);
            // A block on one of its queues may hold the pipeline a moment
            // longer; the test ends only once it is gone.
            const std::weak_ptr<CameraPipeline> weak = pipeline_;
            pipeline_.reset();
            EXPECT_TRUE(pumpUntil([&] { return weak.expired(); }, 10s));
        }
    }

    std::unique_ptr<ChildProcess> startDemoCamera(const std::string& name, const std::string& uid)
    {
        auto demo = std::make_unique<ChildProcess>(
            ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{"--name", name, "--uid", uid},
            output_);
        EXPECT_TRUE(waitUntil([&] { return isPublished(uid); }, 10s)) << demo->standardError();
        return demo;
    }

    void makePipeline()
    {
        auto environment =
            orvello::testing::publishedCamerasOnly(CameraPipeline::defaultEnvironment());
        environment.modelDirectory = ORVELLO_MODEL_DIR;
        pipeline_ = CameraPipeline::create(std::move(environment));
        reports_ = std::make_shared<Reports>();
        pipeline_->setDelegate(reports_);
    }

    // The capture state, read on the session queue that owns it.
    CaptureControl::State captureState()
    {
        CaptureControl::State state{};
        pipeline_->sessionQueueForTesting().sync(
            [&] { state = pipeline_->captureStateForTesting(); });
        return state;
    }

    RuntimeDirectory runtime_;
    std::filesystem::path output_;
    std::shared_ptr<CameraPipeline> pipeline_;
    std::shared_ptr<Reports> reports_;
};

} // namespace

TEST_F(CapturePipelineTest, FramesTheDemoCameraIntoTheVirtualCamera)
{
    if (!std::filesystem::exists(std::filesystem::path(ORVELLO_MODEL_DIR) /
                                 "face_detection_short_range.tflite")) {
        GTEST_SKIP() << "the face models are not installed (scripts/setup installs them)";
    }
    auto extension = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera());
    auto demo = startDemoCamera("Orvello Demo Camera", kDemoA);
    makePipeline();
    pipeline_->setSmoothingFactor(1.0); // the crop lands on its target at once
    pipeline_->setZoomFactor(2.0);

    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera running"); }));
    EXPECT_EQ(reports_->lastActive(), true);
    EXPECT_EQ(pipeline_->selectedDeviceID(), QString::fromLatin1(kDemoA));
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= 5; }));

    // Another program reads Orvello Camera.
    const auto png = output_ / "virtual-camera.png";
    ChildProcess viewer(ORVELLO_CAMERA_VIEW_PATH, {"read", "--frames", "3", "--png", png.string()},
                        output_);
    auto status = viewer.waitForExit(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << viewer.standardError();

    // The face sits where the framing puts it: the eye line two thirds up
    // the picture, unless the crop already touches the top of the camera
    // frame; horizontally where the reported face and crop put it.
    pumpUntil([] { return false; }, 50ms);
    ASSERT_TRUE(reports_->lastFaceBox);
    const Rect cameraFace = *reports_->lastFaceBox;
    const Rect crop = reports_->lastCrop;
    const double expectedEyeLine =
        (cameraFace.minY() + 0.62 * cameraFace.height - crop.minY()) / crop.height;
    const double expectedCentre = (cameraFace.midX() - crop.minX()) / crop.width;
    if (crop.maxY() < 1 - 1e-9) {
        // Within the deadband (0.02 of the frame, 0.04 of this crop's height).
        EXPECT_NEAR(expectedEyeLine, 2.0 / 3.0, 0.045);
    }

    const cv::Mat bgr = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(bgr.cols, 1920);
    ASSERT_EQ(bgr.rows, 1080);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    vision::FaceRectanglesRequest request;
    handler.perform({&request}, bgra);
    ASSERT_FALSE(request.results().empty());
    const Rect face = request.results().front().boundingBox;
    // The detector's box differs a little between the camera frame and the
    // zoomed output, and the person drifts between the two frames.
    EXPECT_NEAR(face.minY() + 0.62 * face.height, expectedEyeLine, 0.05);
    EXPECT_NEAR(face.midX(), expectedCentre, 0.05);

    pipeline_->stopCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera stopped"); }));
    EXPECT_EQ(reports_->lastActive(), false);
}

TEST_F(CapturePipelineTest, SwitchesBetweenTwoDemoCameras)
{
    auto first = startDemoCamera("Demo A", kDemoA);
    auto second = startDemoCamera("Demo B", kDemoB);
    makePipeline();
    pipeline_->selectCamera(QString::fromLatin1(kDemoA));
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera running"); }));
    EXPECT_EQ(pipeline_->selectedDeviceID(), QString::fromLatin1(kDemoA));

    pipeline_->selectCamera(QString::fromLatin1(kDemoB));
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera switched to Demo B"); }));
    const int framesAtSwitch = reports_->frames;
    EXPECT_TRUE(pumpUntil([&] { return reports_->frames >= framesAtSwitch + 10; }));
}

TEST_F(CapturePipelineTest, ACameraThatGoesAwayWhileRunningUpdatesTheList)
{
    auto demo = startDemoCamera("Orvello Demo Camera", kDemoA);
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera running"); }));
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= 5; }));

    demo->sendSignal(SIGKILL);
    demo->waitForExit(5s);
    ASSERT_TRUE(pumpUntil(
        [&] { return !reports_->cameraLists.empty() && reports_->cameraLists.back().empty(); }));
    // Nothing crashed and the pipeline still answers.
    pipeline_->stopCapture();
    EXPECT_TRUE(pumpUntil([&] { return reports_->hasStatus("Camera stopped"); }));
}

// While capture is wanted, a camera whose process is killed is reported as
// gone (capture inactive, "No usable camera available.") and picked up again
// when it returns, reported running once its frames flow. (How fast is held
// by the fault-injection suite: within 2 s of the camera's return.)
TEST_F(CapturePipelineTest, ACameraKilledAndStartedAgainIsPickedUpAgain)
{
    auto demo = startDemoCamera("Orvello Demo Camera", kDemoA);
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= 5; }));

    demo->sendSignal(SIGKILL);
    demo->waitForExit(5s);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return reports_->lastActive() == false &&
                   reports_->hasStatus("No usable camera available.");
        },
        5s));
    // Nothing is claimed while the camera is away.
    dispatch::RunLoop::runFor(1s);
    EXPECT_EQ(reports_->lastActive(), false);

    const int framesBefore = reports_->frames;
    auto again = startDemoCamera("Orvello Demo Camera", kDemoA);
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= framesBefore + 3; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return reports_->lastActive() == true; }, 5s));
}

// The camera in use is killed while another one is published: the other is
// never opened, and the one in use is opened again when it is back; the
// choice stays with it throughout.
TEST_F(CapturePipelineTest, ACameraKilledWhileAnotherIsPublishedIsTheOneOpenedAgain)
{
    auto first = startDemoCamera("Demo A", kDemoA);
    auto second = startDemoCamera("Demo B", kDemoB);
    makePipeline();
    pipeline_->selectCamera(QString::fromLatin1(kDemoA));
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= 5; }));

    first->sendSignal(SIGKILL);
    first->waitForExit(5s);
    ASSERT_TRUE(pumpUntil([&] { return reports_->lastActive() == false; }, 5s));
    const int framesWhileAway = reports_->frames;
    dispatch::RunLoop::runFor(2s);
    EXPECT_EQ(reports_->lastActive(), false) << "another camera was opened";
    EXPECT_EQ(reports_->frames, framesWhileAway);
    EXPECT_EQ(pipeline_->selectedDeviceID(), QString::fromLatin1(kDemoA));
    EXPECT_EQ(captureState(), CaptureControl::State::cameraLost);

    auto again = startDemoCamera("Demo A", kDemoA);
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= framesWhileAway + 3; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return reports_->lastActive() == true; }, 5s));
    EXPECT_EQ(pipeline_->selectedDeviceID(), QString::fromLatin1(kDemoA));
    std::lock_guard lock(reports_->mutex);
    EXPECT_EQ(std::count(reports_->statuses.begin(), reports_->statuses.end(), "Camera running"),
              2);
    EXPECT_EQ(std::count(reports_->statuses.begin(), reports_->statuses.end(),
                         "Camera switched to Demo B"),
              0);
}

// A camera process that is stopped sends nothing: the capture is reported
// inactive until it goes on, then running again without a restart.
TEST_F(CapturePipelineTest, ACameraThatStopsSendingIsNotClaimedUntilItGoesOn)
{
    auto demo = startDemoCamera("Orvello Demo Camera", kDemoA);
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= 5; }));

    demo->sendSignal(SIGSTOP);
    ASSERT_TRUE(pumpUntil([&] { return reports_->lastActive() == false; }, 5s));
    const int framesWhileStopped = reports_->frames;
    dispatch::RunLoop::runFor(1s);
    EXPECT_EQ(reports_->frames, framesWhileStopped);
    EXPECT_EQ(captureState(), CaptureControl::State::cameraLost);

    demo->sendSignal(SIGCONT);
    ASSERT_TRUE(pumpUntil([&] { return reports_->frames >= framesWhileStopped + 3; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return reports_->lastActive() == true; }, 5s));
    EXPECT_EQ(captureState(), CaptureControl::State::running);
}

TEST_F(CapturePipelineTest, NoCameraAtAll)
{
    auto extension = startExtension(output_); // our own virtual camera is never a source
    ASSERT_TRUE(waitForVirtualCamera());
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(pumpUntil([&] { return reports_->hasStatus("No usable camera available."); }));
    EXPECT_EQ(reports_->lastActive(), false);
    EXPECT_FALSE(reports_->hasStatus("Camera running"));
    ASSERT_TRUE(pumpUntil([&] { return !reports_->cameraLists.empty(); }));
    EXPECT_TRUE(reports_->cameraLists.back().empty());
}
