// Cameras that reach Orvello only through PipeWire, on a private PipeWire
// session with WirePlumber: the demo camera in its PipeWire mode stands in
// for a webcam or a libcamera camera that WirePlumber publishes. It is
// listed, captured in each format it sends, framed by the real pipeline,
// announced when it goes and comes back under the same id; Orvello Camera's
// own node is never a camera; and a busy V4L2 camera is captured through
// its PipeWire node.

#include "ExtensionProcess.h"
#include "FakeV4L2Device.h"
#include "PublishedCamerasOnly.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "capture/DeviceNodeAccess.h"
#include "capture/DeviceNotifications.h"
#include "capture/PipeWireCameras.h"
#include "capture/V4L2FormatChoice.h"
#include "dispatch/MainQueue.h"
#include "media/PixelBuffer.h"
#include "pipeline/CameraPipeline.h"
#include "pipewire/PipeWireCameraNode.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace orvello;
using namespace orvello::testing;
using namespace std::chrono_literals;
namespace fakes = orvello::capture::testing;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif

// Frames a capture connection delivers, and whether it ended.
class Frames {
public:
    capture::CaptureDeviceConnection::Callbacks callbacks()
    {
        return {[this](const media::SampleBufferRef& sample) {
                    std::lock_guard lock(mutex_);
                    ++count_;
                    last_ = sample;
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    ++ends_;
                }};
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    int ends()
    {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    media::SampleBufferRef last()
    {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    int ends_ = 0;
    media::SampleBufferRef last_;
};

// The demo scene's colours: the wall at the top row and the floor strip at
// the bottom (BGR), and how many pixels are neither (the person).
struct SceneColours {
    cv::Vec3i wall;
    cv::Vec3i floor;
    double otherFraction = 0;
};

SceneColours sceneColours(const media::PixelBuffer& frame)
{
    const auto pixel = [&](int x, int y) {
        const std::uint8_t* p =
            frame.baseAddress() + std::size_t(y) * frame.bytesPerRow() + std::size_t(x) * 4;
        return cv::Vec3i(p[0], p[1], p[2]);
    };
    SceneColours colours;
    colours.wall = pixel(4, 1);
    colours.floor = pixel(4, frame.height() - 2);
    int other = 0;
    int total = 0;
    for (int y = 0; y < frame.height(); y += 8) {
        for (int x = 0; x < frame.width(); x += 8) {
            const auto colour = pixel(x, y);
            const cv::Vec3i wall(196, 188, 176);
            if (cv::norm(colour - wall) > 60 && cv::norm(colour - cv::Vec3i(70, 86, 104)) > 30) {
                ++other;
            }
            ++total;
        }
    }
    colours.otherFraction = double(other) / double(total);
    return colours;
}

constexpr const char* kNodeName = "test-webcam";
constexpr const char* kCameraName = "Test Webcam";
constexpr const char* kUniqueId = "pipewire:node:test-webcam";

class PipeWireCameraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon"}) {
            if (!findProgram(tool)) {
                skipReason_ = std::string(tool) + " is not installed (scripts/setup installs it)";
                return;
            }
        }
        if (!std::filesystem::exists(ORVELLO_DEMO_PORTRAIT)) {
            skipReason_ = "the demo camera's portrait is missing (scripts/setup fetches it)";
            return;
        }
        output_ = std::filesystem::temp_directory_path() /
                  ("orvello-pipewire-camera-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(output_ / "config");
        // A private PipeWire session that lives as long as the suite.
        const auto environmentFile = output_ / "session.env";
        session_ = new ChildProcess(
            ORVELLO_SESSION_SCRIPT,
            std::vector<std::string>{"sh", "-c",
                                     "printf '%s\\n%s\\n' \"$XDG_RUNTIME_DIR\" "
                                     "\"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" "
                                     "\"$0\" && exec sleep 100000",
                                     environmentFile.string()},
            output_);
        if (!waitUntil([&] { return std::filesystem::exists(environmentFile); }, 20s)) {
            skipReason_ = "the PipeWire session did not start: " + session_->standardError();
            return;
        }
        std::ifstream environment(environmentFile);
        std::string runtimeDirectory;
        std::string busAddress;
        std::getline(environment, runtimeDirectory);
        std::getline(environment, busAddress);
        setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (output_ / "config").c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        delete restartedManager_;
        restartedManager_ = nullptr;
        delete restartedDaemon_;
        restartedDaemon_ = nullptr;
        if (session_ != nullptr) {
            // The session ends its daemons on SIGTERM; SIGKILL would leave them.
            session_->sendSignal(SIGTERM);
            session_->waitForExit(10s);
            delete session_;
            session_ = nullptr;
        }
        std::error_code ignored;
        std::filesystem::remove_all(output_, ignored);
    }

    void SetUp() override
    {
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
    }

    // The demo camera as a PipeWire camera node; waits until it is in the
    // graph.
    std::unique_ptr<ChildProcess> startProducer(std::vector<std::string> arguments)
    {
        std::vector<std::string> all{"--pipewire", "--portrait", ORVELLO_DEMO_PORTRAIT};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto producer = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, all, output_);
        EXPECT_TRUE(waitUntil(
            [&] { return producer->standardOutput().find("ready") != std::string::npos; }, 10s))
            << producer->standardError();
        return producer;
    }

    std::unique_ptr<ChildProcess> startWebcam(const std::string& format = "bgra",
                                              const std::string& size = "640x360")
    {
        return startProducer(
            {"--format", format, "--size", size, "--node-name", kNodeName, "--name", kCameraName});
    }

    static void stopProducer(std::unique_ptr<ChildProcess>& producer)
    {
        producer->sendSignal(SIGTERM);
        const auto status = producer->waitForExit(5s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << producer->standardError();
        producer.reset();
    }

    // PipeWire cameras only: no V4L2 node of the machine, no published camera.
    static const capture::CaptureDeviceDiscovery& pipeWireDiscovery()
    {
        static const capture::CaptureDeviceDiscovery discovery(
            {nullptr, nullptr, false}, capture::PipeWireNodeSource::system());
        return discovery;
    }

    static std::vector<std::string> listedIds()
    {
        std::vector<std::string> ids;
        for (const auto& device :
             pipeWireDiscovery().devicesWithMediaType(capture::MediaType::Video)) {
            ids.push_back(device->uniqueID());
        }
        return ids;
    }

    static bool isListed(const std::string& id)
    {
        const auto ids = listedIds();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    static inline std::string skipReason_;
    static inline std::filesystem::path output_;
    static inline ChildProcess* session_ = nullptr;
    // The daemons a test started again after ending the session's own.
    static inline ChildProcess* restartedDaemon_ = nullptr;
    static inline ChildProcess* restartedManager_ = nullptr;
};

struct FormatCase {
    std::string format;
    // The V4L2 layout the frame converter reads it as; 0: copied as it is.
    std::uint32_t pixelFormat;
    // How far a colour may be from the scene's after the round trip.
    double tolerance;
};

class PipeWireCameraFormatTest : public PipeWireCameraTest,
                                 public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PipeWireCameraFormatTest, IsListedAndCapturedWithTheScenesColours)
{
    const FormatCase& c = GetParam();
    auto producer = startWebcam(c.format, "1280x720");
    ASSERT_TRUE(waitUntil([] { return isListed(kUniqueId); }, 5s));
    const auto device = pipeWireDiscovery().deviceWithUniqueID(kUniqueId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->localizedName(), kCameraName);
    EXPECT_EQ(device->deviceType(), capture::CaptureDeviceType::External);

    auto connection = device->open();
    ASSERT_TRUE(connection) << connection.error().message;
    Frames frames;
    const auto started = (*connection)->start(frames.callbacks());
    if (c.pixelFormat != 0 && !capture::isConvertiblePixelFormat(c.pixelFormat)) {
        // A camera that sends only what the converter cannot read is
        // refused with a reason, not left silent.
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().message.find(kCameraName), std::string::npos);
        return;
    }
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 10; }, 5s)) << frames.count();
    const auto sample = frames.last();
    ASSERT_TRUE(sample && sample->imageBuffer());
    const media::PixelBuffer& frame = *sample->imageBuffer();
    EXPECT_EQ(frame.width(), 1280);
    EXPECT_EQ(frame.height(), 720);
    EXPECT_EQ(frame.pixelFormat(), media::kPixelFormat32BGRA);
    const auto colours = sceneColours(frame);
    EXPECT_LE(cv::norm(colours.wall - cv::Vec3i(196, 188, 176)), c.tolerance) << colours.wall;
    EXPECT_LE(cv::norm(colours.floor - cv::Vec3i(70, 86, 104)), c.tolerance) << colours.floor;
    // The person is in the picture at the start of the loop.
    EXPECT_GT(colours.otherFraction, 0.05);
    EXPECT_EQ(frame.baseAddress()[3], 0xFF) << "alpha is opaque";

    // Stopping joins; nothing arrives afterwards, and it did not "end".
    (*connection)->stop();
    const int afterStop = frames.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.count(), afterStop);
    EXPECT_EQ(frames.ends(), 0);
    stopProducer(producer);
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireCameraFormatTest,
                         ::testing::Values(FormatCase{"bgra", 0, 1},
                                           FormatCase{"yuy2", V4L2_PIX_FMT_YUYV, 6},
                                           FormatCase{"nv12", V4L2_PIX_FMT_NV12, 6},
                                           FormatCase{"i420", V4L2_PIX_FMT_YUV420, 6},
                                           FormatCase{"mjpeg", V4L2_PIX_FMT_MJPEG, 10}),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                             return param.param.format;
                         });

TEST_F(PipeWireCameraTest, GoingAwayIsAnnouncedAndEndsTheStreamAndItReturnsUnderTheSameId)
{
    std::mutex mutex;
    std::vector<capture::DeviceNotification> events;
    capture::DeviceNotifications notifications(
        capture::DeviceNotifications::Options{nullptr, false, {}, true});
    notifications.addObserver([&](const capture::DeviceNotification& notification) {
        std::lock_guard lock(mutex);
        events.push_back(notification);
    });
    const auto hasEvent = [&](capture::DeviceNotification::Event event) {
        std::lock_guard lock(mutex);
        return std::any_of(events.begin(), events.end(), [&](const auto& notification) {
            return notification.event == event && notification.uniqueID == kUniqueId;
        });
    };

    auto producer = startWebcam();
    ASSERT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Connected); }, 5s));
    const auto device = pipeWireDiscovery().deviceWithUniqueID(kUniqueId);
    ASSERT_TRUE(device);
    auto connection = device->open();
    ASSERT_TRUE(connection) << connection.error().message;
    Frames frames;
    ASSERT_TRUE((*connection)->start(frames.callbacks()));
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 3; }, 5s));

    // The camera goes (unplugged; its process ended): announced, and the
    // stream ends once.
    stopProducer(producer);
    EXPECT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Disconnected); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return frames.ends() == 1; }, 5s));
    EXPECT_FALSE(isListed(kUniqueId));
    const int afterEnd = frames.count();
    {
        std::lock_guard lock(mutex);
        events.clear();
    }

    // It returns: announced and listed under the same id, and the same
    // connection starts again on it.
    producer = startWebcam();
    EXPECT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Connected); }, 5s));
    EXPECT_TRUE(isListed(kUniqueId));
    ASSERT_TRUE((*connection)->start(frames.callbacks()));
    EXPECT_TRUE(waitUntil([&] { return frames.count() >= afterEnd + 3; }, 5s));
    (*connection)->stop();
    EXPECT_EQ(frames.ends(), 1);
    stopProducer(producer);
}

TEST_F(PipeWireCameraTest, PipeWireGoingAwayEndsTheStreamAndItsCamerasReturnWithIt)
{
    std::mutex mutex;
    std::vector<capture::DeviceNotification> events;
    capture::DeviceNotifications notifications(
        capture::DeviceNotifications::Options{nullptr, false, {}, true});
    notifications.addObserver([&](const capture::DeviceNotification& notification) {
        std::lock_guard lock(mutex);
        events.push_back(notification);
    });
    const auto hasEvent = [&](capture::DeviceNotification::Event event) {
        std::lock_guard lock(mutex);
        return std::any_of(events.begin(), events.end(), [&](const auto& notification) {
            return notification.event == event && notification.uniqueID == kUniqueId;
        });
    };
    auto producer = startWebcam();
    ASSERT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Connected); }, 5s));
    auto connection = pipeWireDiscovery().deviceWithUniqueID(kUniqueId)->open();
    ASSERT_TRUE(connection);
    Frames frames;
    ASSERT_TRUE((*connection)->start(frames.callbacks()));
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 3; }, 5s));

    // The daemon dies (a crash): the stream ends once, the camera is gone.
    const pid_t daemon = restartedDaemon_ != nullptr ? restartedDaemon_->pid()
                                                     : childNamed(session_->pid(), "pipewire");
    const pid_t manager = restartedManager_ != nullptr ? restartedManager_->pid()
                                                       : childNamed(session_->pid(), "wireplumber");
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
    if (manager > 0) {
        ::kill(manager, SIGTERM);
    }
    EXPECT_TRUE(waitUntil([&] { return frames.ends() == 1; }, 5s));
    EXPECT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Disconnected); }, 5s));
    (*connection)->stop();
    producer.reset();
    {
        std::lock_guard lock(mutex);
        events.clear();
    }

    // PipeWire comes back, and the camera with it: announced under its id
    // (the watcher connects again by itself) and readable.
    delete restartedManager_;
    delete restartedDaemon_;
    restartedDaemon_ = new ChildProcess(*findProgram("pipewire"), {}, output_);
    ASSERT_TRUE(waitUntil(
        [] {
            return std::filesystem::exists(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
                                           "pipewire-0");
        },
        5s));
    restartedManager_ = new ChildProcess(*findProgram("wireplumber"), {}, output_);
    std::this_thread::sleep_for(1s);
    producer = startWebcam();
    EXPECT_TRUE(
        waitUntil([&] { return hasEvent(capture::DeviceNotification::Event::Connected); }, 10s));
    ASSERT_TRUE((*connection)->start(frames.callbacks()));
    EXPECT_TRUE(waitUntil([&] { return frames.count() >= 6; }, 5s));
    (*connection)->stop();
    stopProducer(producer);
}

TEST_F(PipeWireCameraTest, OrvelloCamerasOwnNodeAndItsLoopbackDeviceAreNeverCameras)
{
    // Orvello Camera's node (as the extension publishes it), and a node
    // WirePlumber would make for the loopback device that republishes a
    // published camera.
    auto own = startProducer({"--node-name", "orvello-camera", "--name", "Orvello Camera"});
    auto published = std::make_unique<ChildProcess>(
        ORVELLO_DEMO_CAMERA_PATH,
        std::vector<std::string>{"--portrait", ORVELLO_DEMO_PORTRAIT, "--uid",
                                 "D3E0C000-0000-4000-8000-00000000000C", "--loopback-node",
                                 "/dev/video63"},
        output_);
    ASSERT_TRUE(waitUntil(
        [&] { return published->standardOutput().find("ready") != std::string::npos; }, 10s));
    auto loopback = startProducer({"--node-name", "v4l2_input.platform-v4l2loopback-000",
                                   "--v4l2-path", "/dev/video63", "--name", "Loopback"});
    std::this_thread::sleep_for(500ms);
    const capture::CaptureDeviceDiscovery discovery({nullptr, nullptr, true},
                                                    capture::PipeWireNodeSource::system());
    for (const auto& device : discovery.pipeWireDevices()) {
        ADD_FAILURE() << "listed: " << device->uniqueID();
    }
    // The published camera itself stays (a camera of another program).
    EXPECT_EQ(discovery.publishedDevices().size(), 1u);

    // Neither proves camera access to a user whom the V4L2 nodes refuse.
    auto v4l2 = std::make_shared<fakes::FakeV4L2Device>();
    auto nodes = std::make_shared<fakes::FakeNodeEnumerator>();
    fakes::FakeCameraSpec locked;
    locked.openError = EACCES;
    v4l2->addCamera("/dev/video0", locked);
    capture::V4L2NodeInfo info;
    info.devnode = "/dev/video0";
    info.sysname = "video0";
    nodes->setNodes({info});
    capture::DeviceNodeAccess access({v4l2, nodes, true}, {"D3E0C000-0000-4000-8000-00000000000C"},
                                     capture::PipeWireNodeSource::system());
    EXPECT_EQ(access.currentStatus(), capture::AuthorizationStatus::Denied);
    // Another program's camera node does.
    auto webcam = startWebcam();
    EXPECT_EQ(access.currentStatus(), capture::AuthorizationStatus::Authorized);
    stopProducer(webcam);
    stopProducer(loopback);
    stopProducer(own);
}

TEST_F(PipeWireCameraTest, ABusyV4L2CameraIsCapturedThroughItsPipeWireNode)
{
    // The V4L2 node another program streams from through PipeWire (which
    // shares it), and WirePlumber's node of it.
    auto v4l2 = std::make_shared<fakes::FakeV4L2Device>();
    auto nodes = std::make_shared<fakes::FakeNodeEnumerator>();
    fakes::FakeCameraSpec busy;
    busy.card = "HD Webcam C270";
    busy.isBusy = true;
    busy.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}}}}}};
    v4l2->addCamera("/dev/video57", busy);
    capture::V4L2NodeInfo info;
    info.devnode = "/dev/video57";
    info.sysname = "video57";
    info.properties = {{"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    nodes->setNodes({info});
    auto producer = startProducer({"--node-name", "v4l2_input.pci-0000_00_14.0-usb-0_3_1.0",
                                   "--v4l2-path", "/dev/video57", "--name", "HD Webcam C270",
                                   "--format", "yuy2", "--size", "640x480"});
    const capture::CaptureDeviceDiscovery discovery({v4l2, nodes, false},
                                                    capture::PipeWireNodeSource::system());

    // Listed once, as the V4L2 camera.
    const auto all = discovery.devicesWithMediaType(capture::MediaType::Video);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->uniqueID(), "v4l2:unknown@pci-0000:00:14.0-usb-0:3:1.0#0");
    auto connection = all[0]->open();
    ASSERT_TRUE(connection) << connection.error().message;
    Frames frames;
    const auto started = (*connection)->start(frames.callbacks());
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(waitUntil([&] { return frames.count() >= 3; }, 5s));
    EXPECT_EQ(frames.last()->imageBuffer()->width(), 640);
    // The V4L2 node it does not read is not held open meanwhile.
    EXPECT_EQ(v4l2->stats("/dev/video57").opens, v4l2->stats("/dev/video57").closes);

    // Each start tries the direct node first again.
    (*connection)->stop();
    const int opensBefore = v4l2->stats("/dev/video57").opens;
    const int framesBefore = frames.count();
    ASSERT_TRUE((*connection)->start(frames.callbacks()));
    EXPECT_EQ(v4l2->stats("/dev/video57").opens, opensBefore + 1);
    EXPECT_TRUE(waitUntil([&] { return frames.count() >= framesBefore + 3; }, 5s));
    (*connection)->stop();
    connection->reset();
    EXPECT_EQ(v4l2->stats("/dev/video57").opens, v4l2->stats("/dev/video57").closes);
    stopProducer(producer);
}

// Records what the pipeline reports.
class Reports final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage&, const std::optional<Rect>& faceBox,
                        const Rect&) override
    {
        ++frames;
        if (faceBox) {
            ++framesWithFace;
        }
    }
    void didUpdateStatus(const QString& message) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back(message.toStdString());
    }
    void didUpdateCameras(const std::vector<VideoDeviceInfo>&) override {}
    void didChangeCaptureActive(bool) override {}

    bool hasStatus(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }

    std::mutex mutex;
    std::vector<std::string> statuses; // guarded by mutex
    int frames = 0;                    // main thread
    int framesWithFace = 0;            // main thread
};

class PipeWirePipelineTest : public PipeWireCameraTest {
protected:
    void TearDown() override
    {
        if (pipeline_) {
            pipeline_->stopCapture();
            dispatch::RunLoop::runUntil([&] { return reports_->hasStatus("Camera stopped"); }, 5s);
            const std::weak_ptr<CameraPipeline> weak = pipeline_;
            pipeline_.reset();
            EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return weak.expired(); }, 10s));
        }
    }

    // The real pipeline with the PipeWire cameras as its only cameras.
    void makePipeline()
    {
        auto environment =
            orvello::testing::publishedCamerasOnly(CameraPipeline::defaultEnvironment());
        environment.discovery = &pipeWireDiscovery();
        environment.makeDeviceNotifications = [] {
            return std::make_unique<capture::DeviceNotifications>(
                capture::DeviceNotifications::Options{nullptr, false, {}, true});
        };
        environment.modelDirectory = ORVELLO_MODEL_DIR;
        pipeline_ = CameraPipeline::create(std::move(environment));
        reports_ = std::make_shared<Reports>();
        pipeline_->setDelegate(reports_);
    }

    std::shared_ptr<CameraPipeline> pipeline_;
    std::shared_ptr<Reports> reports_;
};

TEST_F(PipeWirePipelineTest, APipeWireCameraIsFramed)
{
    if (!std::filesystem::exists(std::filesystem::path(ORVELLO_MODEL_DIR) /
                                 "face_detection_short_range.tflite")) {
        GTEST_SKIP() << "the face models are not installed (scripts/setup installs them)";
    }
    auto producer = startWebcam("mjpeg", "1280x720");
    ASSERT_TRUE(waitUntil([] { return isListed(kUniqueId); }, 5s));
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return reports_->framesWithFace >= 10; }, 30s))
        << reports_->frames << " frames, " << reports_->framesWithFace << " with a face";
    EXPECT_TRUE(reports_->hasStatus("Camera running"));
}

TEST_F(PipeWirePipelineTest, APipeWireCameraThatReturnsIsFramedAgain)
{
    auto producer = startWebcam("yuy2", "1280x720");
    ASSERT_TRUE(waitUntil([] { return isListed(kUniqueId); }, 5s));
    makePipeline();
    pipeline_->startCapture();
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return reports_->frames >= 5; }, 30s));
    stopProducer(producer);
    EXPECT_TRUE(dispatch::RunLoop::runUntil(
        [&] { return reports_->hasStatus("No usable camera available."); }, 10s));
    const int framesBefore = reports_->frames;
    producer = startWebcam("yuy2", "1280x720");
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return reports_->frames > framesBefore; }, 15s))
        << "no frame after the camera came back";
    // From the node being back in the graph to the first frame through the
    // pipeline.
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - returned);
    RecordProperty("recoveryMilliseconds", std::to_string(recovery.count()));
    std::printf("recovery after the camera returned: %lld ms\n",
                static_cast<long long>(recovery.count()));
    stopProducer(producer);
}

TEST_F(PipeWirePipelineTest, WithOnlyOrvelloCamerasOwnNodeNothingIsCaptured)
{
    auto own = startProducer({"--node-name", "orvello-camera", "--name", "Orvello Camera"});
    makePipeline();
    pipeline_->startCapture();
    EXPECT_TRUE(dispatch::RunLoop::runUntil(
        [&] { return reports_->hasStatus("No usable camera available."); }, 10s));
    dispatch::RunLoop::runUntil([] { return false; }, 500ms);
    EXPECT_EQ(reports_->frames, 0);
    stopProducer(own);
}

// The whole stack as a user runs it: the camera extension, the application
// (offscreen) and a PipeWire camera as its only camera; a PipeWire reader of
// Orvello Camera starts it and gets the framed face.
TEST_F(PipeWireCameraTest, TheApplicationFramesAPipeWireCameraForAPipeWireReader)
{
    if (kIsSanitized) {
        GTEST_SKIP() << "the whole-stack test runs once, in the default build";
    }
    if (!findProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup installs it)";
    }
    if (!std::filesystem::exists(std::filesystem::path(ORVELLO_MODEL_DIR) /
                                 "face_detection_short_range.tflite")) {
        GTEST_SKIP() << "the face models are not installed (scripts/setup installs them)";
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto extension = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension->standardError();
    auto producer = startWebcam("mjpeg", "1280x720");
    ChildProcess app(ORVELLO_APP_PATH, {}, output_);
    ASSERT_TRUE(app.isRunning());
    std::this_thread::sleep_for(2s);

    const auto frames = output_ / "stack-%03d.png";
    ChildProcess client(*findProgram("gst-launch-1.0"),
                        {"-q", "pipewiresrc", "target-object=" + std::string(pipewire::kNodeName),
                         "num-buffers=120", "stream-properties=props,media.type=Video", "!",
                         "videorate", "!", "video/x-raw,framerate=2/1", "!", "videoconvert", "!",
                         "pngenc", "compression-level=1", "!", "multifilesink",
                         "location=" + frames.string()},
                        output_);
    const auto status = client.waitForExit(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << client.standardError() << app.standardError();
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(output_)) {
        if (entry.path().filename().string().starts_with("stack-")) {
            written.push_back(entry.path());
        }
    }
    ASSERT_GE(written.size(), 2u) << client.standardError();
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    int withFace = 0;
    for (const auto& path : written) {
        const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
        ASSERT_EQ(bgr.cols, pipewire::kWidth) << path;
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        vision::FaceRectanglesRequest request;
        handler.perform({&request}, bgra);
        withFace += request.results().empty() ? 0 : 1;
        std::filesystem::remove(path);
    }
    EXPECT_GT(withFace, 0) << "no face in any of " << written.size() << " frames";
    // It was the PipeWire camera the application captured from.
    EXPECT_NE(app.standardError().find(std::string(kNodeName) + ": streaming MJPG"),
              std::string::npos)
        << app.standardError();
    stopProducer(producer);
}

} // namespace
