#include "FakeV4L2Device.h"
#include "NoCameraDevices.h"
#include "dispatch/MainQueue.h"
#include "link/ExtensionManager.h"
#include "model/AppViewModel.h"
#include "model/VirtualCameraMonitor.h"
#include "pipeline/CameraPipeline.h"
#include "qtfoundation/UserDefaults.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

using namespace orvello;
using namespace std::chrono_literals;
using capture::testing::FakeCameraSpec;
using capture::testing::FakeNodeEnumerator;
using capture::testing::FakeV4L2Device;

namespace {

constexpr const char* kWebcamNode = "/dev/video0";
constexpr const char* kSecondNode = "/dev/video2";

class Authorized final : public CameraAuthorization {
public:
    CameraAuthorizationStatus status() const override
    {
        return CameraAuthorizationStatus::authorized;
    }
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }
};

capture::V4L2NodeInfo externalNode(const std::string& sysname, const std::string& usbPort)
{
    capture::V4L2NodeInfo info;
    info.devnode = "/dev/" + sysname;
    info.sysname = sysname;
    info.portRemovable = "removable";
    info.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046d"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_PATH", "pci-0000:00:14.0-usb-0:" + usbPort + ":1.0"},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    return info;
}

FakeCameraSpec camera(const char* card, const char* busInfo)
{
    FakeCameraSpec spec;
    spec.card = card;
    spec.busInfo = busInfo;
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240, {{1, 30}}}}}};
    spec.frames = {std::vector<std::uint8_t>(320 * 240 * 2, 0x80)};
    return spec;
}

FakeCameraSpec webcam()
{
    return camera("HD Webcam C270", "usb-0000:00:14.0-2");
}

// What the user sees of the camera choice: the application model with its
// status line and picker state, on the real camera pipeline over two fake
// USB webcams, with the preview open.
class CameraChoiceOnFakeCamerasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.isValid());
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", runtime_.path().toLocal8Bit().constData(), 1);
        defaults_ =
            std::make_unique<UserDefaults>(runtime_.filePath(QStringLiteral("defaults.conf")));
        v4l2_->addCamera(kWebcamNode, webcam());
    }

    void TearDown() override
    {
        if (model_) {
            model_->stop();
            model_.reset();
        }
    }

    void makeModel(FakeCameraSpec second)
    {
        v4l2_->addCamera(kSecondNode, std::move(second));
        nodes_->setNodes({externalNode("video0", "2"), externalNode("video2", "3")});
        discovery_ = std::make_unique<capture::CaptureDeviceDiscovery>(
            capture::CaptureDeviceDiscovery::Sources{v4l2_, nodes_, false});
        AppViewModel::Environment environment;
        environment.defaults = defaults_.get();
        environment.makeMonitor = [] {
            return VirtualCameraMonitor::create();
        };
        environment.makePipeline = [this] {
            CameraPipeline::Environment pipeline;
            pipeline.cameraDevices = std::make_shared<orvello::testing::NoCameraDevices>();
            pipeline.modelDirectory = runtime_.filePath(QStringLiteral("no-models")).toStdString();
            pipeline.discovery = discovery_.get();
            pipeline.authorization = std::make_shared<Authorized>();
            return CameraPipeline::create(std::move(pipeline));
        };
        environment.makeExtensionManager = [] {
            return std::make_unique<ExtensionManager>();
        };
        model_ = AppViewModel::create(std::move(environment));
        model_->setNoticeDurationForTesting(300ms);
    }

    // Lists the cameras, as a connect or disconnect notification does.
    void listCameras(std::size_t expected)
    {
        model_->pipeline().devicesChanged();
        ASSERT_TRUE(eventually([&] { return model_->availableCameras.get().size() == expected; }));
    }

    QString idOf(const char* name) const
    {
        for (const auto& listed : model_->availableCameras.get()) {
            if (listed.name == QString::fromLatin1(name)) {
                return listed.id;
            }
        }
        ADD_FAILURE() << "no camera " << name;
        return {};
    }

    // The webcam is picked and the preview opened.
    void previewTheWebcam()
    {
        listCameras(2);
        model_->selectedCameraID = idOf("HD Webcam C270");
        model_->isPreviewEnabled = true;
        ASSERT_TRUE(eventually([&] { return statusLine() == "Preview active"; })) << statusLine();
    }

    std::string statusLine() const { return model_->statusLine().toStdString(); }
    std::string selected() const { return model_->selectedCameraID.get().toStdString(); }

    bool isStreaming(const char* node) const
    {
        const auto stats = v4l2_->stats(node);
        return stats.streamOns == stats.streamOffs + 1;
    }

    // Runs the main queue, where the pipeline's reports arrive, until the
    // predicate holds.
    static bool eventually(const std::function<bool()>& predicate)
    {
        return dispatch::RunLoop::runUntil(predicate, 10s);
    }

    QTemporaryDir runtime_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<FakeV4L2Device> v4l2_ = std::make_shared<FakeV4L2Device>();
    std::shared_ptr<FakeNodeEnumerator> nodes_ = std::make_shared<FakeNodeEnumerator>();
    std::unique_ptr<capture::CaptureDeviceDiscovery> discovery_;
    std::shared_ptr<AppViewModel> model_;
};

} // namespace

// A camera another program holds cannot be switched to: the status line says
// so although the previous camera streams on, the picker shows the camera
// that streams at once, and the line returns to the state after a while.
TEST_F(CameraChoiceOnFakeCamerasTest, AFailedSwitchIsShownAndThePickerShowsTheCameraThatStreams)
{
    FakeCameraSpec busy = camera("Second Camera", "usb-0000:00:14.0-3");
    busy.isBusy = true;
    makeModel(busy);
    previewTheWebcam();
    const std::string webcamID = selected();

    model_->selectedCameraID = idOf("Second Camera");
    ASSERT_TRUE(eventually([&] { return selected() == webcamID; }))
        << "the picker still shows " << selected();
    EXPECT_EQ(statusLine(), "Could not switch to Second Camera");
    EXPECT_TRUE(isStreaming(kWebcamNode));
    EXPECT_FALSE(isStreaming(kSecondNode));

    // After a few seconds the line shows the capture's state again.
    EXPECT_TRUE(eventually([&] { return statusLine() == "Preview active"; })) << statusLine();
    EXPECT_EQ(selected(), webcamID);
    EXPECT_TRUE(isStreaming(kWebcamNode));
}

// The webcam is unplugged during the call while another camera is listed:
// the status line says no camera is usable until the webcam is back, the
// choice stays the webcam, and the other camera is never opened.
TEST_F(CameraChoiceOnFakeCamerasTest, ALostCameraKeepsTheChoiceAndTheStatusUntilItIsBack)
{
    makeModel(camera("Second Camera", "usb-0000:00:14.0-3"));
    previewTheWebcam();
    const std::string webcamID = selected();

    v4l2_->unplug(kWebcamNode);
    nodes_->setNodes({externalNode("video2", "3")});
    listCameras(1);
    ASSERT_TRUE(eventually([&] { return statusLine() == "No usable camera available."; }))
        << statusLine();
    dispatch::RunLoop::runFor(1500ms);
    EXPECT_EQ(statusLine(), "No usable camera available.");
    EXPECT_EQ(selected(), webcamID);
    EXPECT_EQ(v4l2_->stats(kSecondNode).streamOns, 0);

    // Back, at another node.
    v4l2_->addCamera("/dev/video4", webcam());
    nodes_->setNodes({externalNode("video2", "3"), externalNode("video4", "2")});
    listCameras(2);
    EXPECT_TRUE(eventually([&] { return statusLine() == "Preview active"; })) << statusLine();
    EXPECT_EQ(selected(), webcamID);
    EXPECT_TRUE(isStreaming("/dev/video4"));
    EXPECT_EQ(v4l2_->stats(kSecondNode).streamOns, 0);
}
