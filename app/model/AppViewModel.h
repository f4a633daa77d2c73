#pragma once

#include "foundation/Geometry.h"
#include "foundation/Observable.h"
#include "pipeline/CameraPipelineControl.h"
#include "pipeline/CameraPipelineDelegate.h"
#include "pipeline/HeadPosition.h"
#include "pipeline/PreviewImage.h"
#include "pipeline/VideoDeviceInfo.h"
#include "pipeline/VideoEffects.h"
#include "shared/VirtualCameraDemand.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvello {

namespace dispatch {
class TimerSource;
} // namespace dispatch

class ExtensionManager;
class UserDefaults;
class VirtualCameraMonitor;

// The application's one model object: the state the menu and the settings
// window show, the user's framing and effects settings (loaded from and
// written to the per-user defaults), and the decision when the physical
// camera runs. It owns the camera pipeline, the extension manager and the
// virtual-camera monitor, and is the pipeline's delegate.
//
// Every published field notifies objectWillChange() before each assignment,
// equal value or not; observers read the new value on a later turn of the
// main queue.
//
// Thread-bound to the main thread. The delegate operations that the pipeline
// calls from its queues (didUpdateStatus, didChangeCaptureActive) move to the
// main queue themselves.
class AppViewModel final : public CameraPipelineDelegate,
                           public std::enable_shared_from_this<AppViewModel> {
public:
    // What the model is built from. The default environment is the real
    // application: the standard defaults store, a camera pipeline, a monitor
    // and an extension manager. Tests replace parts of it.
    struct Environment {
        UserDefaults* defaults = nullptr;
        std::function<std::shared_ptr<VirtualCameraMonitor>()> makeMonitor;
        std::function<std::shared_ptr<CameraPipelineControl>()> makePipeline;
        std::function<std::unique_ptr<ExtensionManager>()> makeExtensionManager;
    };
    static Environment defaultEnvironment();

    // Constructs the model: initial values, monitor, pipeline and manager,
    // the five persisted settings, then hands every setting to the pipeline.
    // Starts nothing.
    static std::shared_ptr<AppViewModel> create(Environment environment = defaultEnvironment());

    ~AppViewModel() override;
    AppViewModel(const AppViewModel&) = delete;
    AppViewModel& operator=(const AppViewModel&) = delete;

    ChangePublisher& objectWillChange() { return objectWillChange_; }

    // Discovers the cameras and starts the once-a-second consumer poll.
    void start();
    // Stops the poll, then the camera.
    void stop();

    // Sends startCapture or stopCapture when the wanted state differs from
    // the last request. Idempotent.
    void applyCaptureDemand();
    void handleVirtualCameraDemand(VirtualCameraDemand demand);

    // One line for the menu and the settings pages, computed on every read.
    QString statusLine() const;

    // How long a notice (statusNotice) stays at most; five seconds unless a
    // test shortens it.
    void setNoticeDurationForTesting(std::chrono::milliseconds duration)
    {
        noticeDuration_ = duration;
    }

    // How long the camera keeps running for the virtual camera after its
    // last reader left, so that a reader that comes back (a program that
    // reopens the camera to change its format, a call that switches rooms)
    // finds it running rather than stopping and starting it again.
    static constexpr std::chrono::milliseconds kReaderReturnHold{3000};
    void setReaderReturnHoldForTesting(std::chrono::milliseconds hold) { readerReturnHold_ = hold; }
    // Whether the camera runs on for a reader that just left.
    bool isHoldingForReturningReader() const { return holdTimer_ != nullptr; }

    bool captureRequested() const { return captureRequested_; }
    CameraPipelineControl& pipeline() { return *pipeline_; }
    ExtensionManager& extensionManager() { return *extensionManager_; }

    // CameraPipelineDelegate
    void didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                        const Rect& crop) override;
    void didUpdateStatus(const QString& message) override;
    void didUpdateCameras(const std::vector<VideoDeviceInfo>& cameras) override;
    void didChangeCaptureActive(bool isActive) override;
    void didFailCameraSwitch(const QString& message) override;

private:
    ChangePublisher objectWillChange_;

public:
    // Published fields, in declaration order.
    Published<std::optional<PreviewImage>> previewImage{objectWillChange_, std::nullopt};
    Published<std::optional<Rect>> detectedFace{objectWillChange_, std::nullopt};
    Published<Rect> currentCrop{objectWillChange_, Rect{0, 0, 1, 1}};
    Published<QString> statusMessage;
    // A passing message that the status line shows ahead of the capture
    // state for a few seconds, or until the next change of the capture, its
    // status or the camera choice: a camera switch that failed while the
    // previous camera goes on. Empty while there is none.
    Published<QString> statusNotice{objectWillChange_, QString()};
    Published<bool> isCaptureActive{objectWillChange_, false};
    Published<VirtualCameraDemand> cameraDemand{objectWillChange_,
                                                VirtualCameraDemand::unavailable};
    Published<bool> isEnabled{objectWillChange_, true};
    Published<bool> isPreviewEnabled{objectWillChange_, false};

private:
    bool captureRequested_ = false;
    // The user's runtime directory, in which the virtual camera is
    // published, is usable (set, this user's, private); read once.
    bool isRuntimeDirectoryUsable_ = true;
    std::shared_ptr<VirtualCameraMonitor> demandMonitor_;

public:
    Published<std::vector<VideoDeviceInfo>> availableCameras{objectWillChange_, {}};
    Published<QString> selectedCameraID{objectWillChange_, QString()};
    Published<double> zoomFactor{objectWillChange_, 1.6};
    Published<bool> isFaceTrackingEnabled{objectWillChange_, true};
    Published<double> smoothing{objectWillChange_, 0.08};
    Published<HeadPosition> headPosition{objectWillChange_, HeadPosition::upperThird};
    Published<VideoEffects> effects{objectWillChange_, VideoEffects{}};

private:
    explicit AppViewModel(Environment environment);
    void installChangeHandling();
    void loadPersistedSettings();
    void handSettingsToPipeline();
    // Takes over the camera the pipeline uses; the pipeline is not told
    // again, which would open that camera anew.
    void adoptPipelineCamera();
    void showNotice(const QString& message);
    void clearNotice();
    void startReaderReturnHold();
    void endReaderReturnHold();
    // The virtual camera's demand as the decision sees it: streaming while
    // the camera is held for a reader that just left.
    VirtualCameraDemand heldCameraDemand() const;

    Environment environment_;
    std::shared_ptr<CameraPipelineControl> pipeline_;
    std::unique_ptr<ExtensionManager> extensionManager_;
    bool isAdoptingPipelineCamera_ = false;
    std::chrono::milliseconds noticeDuration_{5000};
    std::unique_ptr<dispatch::TimerSource> noticeTimer_;
    std::chrono::milliseconds readerReturnHold_{kReaderReturnHold};
    // Present while the camera is held for a reader that left.
    std::unique_ptr<dispatch::TimerSource> holdTimer_;
};

} // namespace orvello
