#pragma once

#include "model/AppViewModel.h"
#include "pipeline/CameraPipelineControl.h"
#include "qtfoundation/UserDefaults.h"
#include "sysext/SystemExtensionManager.h"
#include "ui/shell/LoginItemControl.h"

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace orvello::test {

// Records what the model asks of the pipeline.
class RecordingPipeline final : public CameraPipelineControl {
public:
    void startCapture() override { calls.push_back("startCapture"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    void selectCamera(const QString& uniqueID) override
    {
        calls.push_back("selectCamera " + uniqueID.toStdString());
    }
    void devicesChanged() override { calls.push_back("devicesChanged"); }
    void setZoomFactor(double) override {}
    void setFaceTrackingEnabled(bool) override {}
    void setSmoothingFactor(double) override {}
    void setHeadPosition(HeadPosition) override {}
    void setCurrentEffects(const VideoEffects&) override {}
    std::optional<QString> selectedDeviceID() const override { return selected; }
    void setDelegate(std::weak_ptr<CameraPipelineDelegate>) override {}

    int count(const std::string& call) const;

    std::vector<std::string> calls;
    // The camera the pipeline says it uses.
    std::optional<QString> selected;
};

// Records the submitted extension requests; answers none.
class RecordingSystemExtensions final : public sysext::SystemExtensionManager {
public:
    void submitRequest(std::shared_ptr<sysext::SystemExtensionRequest> request) override
    {
        requests.push_back(std::move(request));
    }
    int count(sysext::SystemExtensionRequest::Kind kind) const;

    std::vector<std::shared_ptr<sysext::SystemExtensionRequest>> requests;
};

// A login item whose status the test sets; records the calls.
class FakeLoginItem final : public LoginItemControl {
public:
    Status status() const override { return status_; }
    std::optional<QString> registerItem() override;
    std::optional<QString> unregisterItem() override;

    Status status_ = Status::notRegistered;
    // The status after a successful registration.
    Status statusAfterRegistering = Status::enabled;
    std::optional<QString> error;
    std::vector<std::string> calls;
};

// The application model on fakes: a recording pipeline, a recording
// system-extension manager, a defaults file and runtime and config
// directories of its own (the monitor and the extension manager never touch
// the user's).
class TestModel {
public:
    TestModel();
    ~TestModel();

    AppViewModel::Environment environment();
    std::shared_ptr<AppViewModel> makeModel();

    // A 16 : 9 test picture as a preview frame.
    static PreviewImage testPicture(int width = 640, int height = 360);

    // Asks for the preview and lets the pipeline report a running camera and
    // one frame.
    static void deliverFrame(AppViewModel& model, const PreviewImage& image);

    QTemporaryDir directory;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<RecordingPipeline> pipeline;
    RecordingSystemExtensions systemExtensions;
};

} // namespace orvello::test
