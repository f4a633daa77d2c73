#include "ExtensionProcess.h"
#include "PublishedCamerasOnly.h"
#include "dispatch/MainQueue.h"
#include "link/ExtensionManager.h"
#include "model/AppViewModel.h"
#include "qtfoundation/UserDefaults.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace orvello;
using namespace orvello::testing;
using namespace std::chrono_literals;

namespace {

bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 20s)
{
    return dispatch::RunLoop::runUntil(predicate, timeout);
}

std::string text(const QString& value)
{
    return value.toStdString();
}

// The whole application below its user interface, as the tray app builds it,
// with the settings in a file of its own and a demo camera as the only
// camera. Without a user manager on D-Bus the extension is installed as a
// supervised process.
class ApplicationModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(ORVELLO_DEMO_PORTRAIT)) {
            GTEST_SKIP() << "the demo camera's portrait " << ORVELLO_DEMO_PORTRAIT
                         << " is missing (scripts/setup fetches it)";
        }
        output_ = runtime_.path() / "output";
        std::filesystem::create_directories(output_ / "config");
        setenv("XDG_CONFIG_HOME", (output_ / "config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        defaults_ = std::make_unique<UserDefaults>(
            QString::fromStdString((output_ / "defaults.conf").string()));
        demo_ = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{},
                                               output_);

        auto environment = AppViewModel::defaultEnvironment();
        environment.defaults = defaults_.get();
        // The demo camera is the only camera, whatever the machine has.
        environment.makePipeline = [] {
            return CameraPipeline::create(
                orvello::testing::publishedCamerasOnly(CameraPipeline::defaultEnvironment()));
        };
        model_ = AppViewModel::create(std::move(environment));
        model_->start();
    }

    void TearDown() override
    {
        if (model_ && model_->extensionManager().isInstalled.get()) {
            model_->extensionManager().deactivate();
            pumpUntil([&] { return !model_->extensionManager().isRequestPending.get(); }, 10s);
        }
        if (model_) {
            model_->stop();
            pumpUntil([&] { return !model_->isCaptureActive.get(); }, 5s);
            model_.reset();
        }
        // Blocks still queued for the pipeline find it gone and end.
        dispatch::RunLoop::runFor(200ms);
    }

    RuntimeDirectory runtime_;
    std::filesystem::path output_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<ChildProcess> demo_;
    std::shared_ptr<AppViewModel> model_;
};

} // namespace

TEST_F(ApplicationModelTest, FromPreviewToVirtualCameraAndBack)
{
    // No extension yet: the poll says unavailable, and the demo camera is listed.
    ASSERT_TRUE(pumpUntil([&] { return !model_->availableCameras.get().empty(); }))
        << demo_->standardError();
    EXPECT_EQ(text(model_->availableCameras.get().front().name), "Orvello Demo Camera");
    EXPECT_EQ(text(model_->statusLine()), "Camera extension missing or needs an update");

    // The preview starts the camera without the extension.
    model_->isPreviewEnabled = true;
    ASSERT_TRUE(pumpUntil(
        [&] { return model_->isCaptureActive.get() && model_->previewImage.get().has_value(); }));
    EXPECT_EQ(text(model_->statusLine()), "Preview active");
    EXPECT_EQ(model_->previewImage.get()->width(), 1920);

    // Installing the extension: the poll finds it idle.
    model_->extensionManager().activate();
    ASSERT_TRUE(pumpUntil([&] { return !model_->extensionManager().isRequestPending.get(); }));
    ASSERT_TRUE(model_->extensionManager().isInstalled.get())
        << text(model_->extensionManager().statusMessage.get());
    EXPECT_EQ(text(model_->extensionManager().statusMessage.get()),
              "Virtual camera activated successfully.");
    ASSERT_TRUE(pumpUntil([&] { return model_->cameraDemand.get() == VirtualCameraDemand::idle; }));

    // The preview ends: nobody needs the camera.
    model_->isPreviewEnabled = false;
    ASSERT_TRUE(pumpUntil([&] { return !model_->isCaptureActive.get(); }));
    EXPECT_EQ(text(model_->statusLine()), "Ready - camera off");

    // Another program reads Orvello Camera: the camera starts for it.
    {
        ChildProcess viewer(ORVELLO_CAMERA_VIEW_PATH, {"read", "--seconds", "6"}, output_);
        ASSERT_TRUE(pumpUntil([&] {
            return model_->cameraDemand.get() == VirtualCameraDemand::streaming &&
                   model_->isCaptureActive.get();
        }));
        EXPECT_EQ(text(model_->statusLine()), "Virtual camera in use");
        // Frames reach the reader through the extension.
        const auto status = viewer.waitForExit(20s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << viewer.standardError();
    }
    // The reader left: the camera stops again.
    ASSERT_TRUE(pumpUntil([&] { return model_->cameraDemand.get() == VirtualCameraDemand::idle; }));
    ASSERT_TRUE(pumpUntil([&] { return !model_->isCaptureActive.get(); }));

    // Removing the extension: back to unavailable.
    model_->extensionManager().deactivate();
    ASSERT_TRUE(pumpUntil([&] { return !model_->extensionManager().isRequestPending.get(); }));
    EXPECT_FALSE(model_->extensionManager().isInstalled.get());
    EXPECT_TRUE(
        pumpUntil([&] { return model_->cameraDemand.get() == VirtualCameraDemand::unavailable; }));
    EXPECT_EQ(text(model_->statusLine()), "Camera extension missing or needs an update");
}
