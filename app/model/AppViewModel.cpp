#include "model/AppViewModel.h"

#include "cmio/ProviderDirectory.h"
#include "dispatch/MainQueue.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/TimerSource.h"
#include "dispatch/Weak.h"
#include "foundation/Log.h"
#include "link/ExtensionManager.h"
#include "model/VirtualCameraMonitor.h"
#include "pipeline/CameraPipeline.h"
#include "pipeline/SmoothFaceTracker.h"
#include "qtfoundation/Localization.h"
#include "qtfoundation/UserDefaults.h"
#include "shared/CaptureDemand.h"
#include "shared/CommonConfig.h"

#include <cmath>
#include <string>

namespace orvello {

namespace {

// The five persisted settings.
const QString kZoomFactorKey = QStringLiteral("zoomFactor");
const QString kFaceTrackingKey = QStringLiteral("faceTrackingEnabled");
const QString kSmoothingKey = QStringLiteral("smoothing");
const QString kHeadPositionKey = QStringLiteral("headPosition");
const QString kVideoEffectsKey = QStringLiteral("videoEffects");

const Logger& settingsLog()
{
    static const Logger& instance = *new Logger(std::string(CommonConfig::appBundleId), "Settings");
    return instance;
}

void reportUnusable(const QString& key, const char* why)
{
    settingsLog().error("The stored setting \"%s\" %s; its default is used",
                        key.toUtf8().constData(), why);
}

// The stored number of `key` if it is a finite number; otherwise nothing,
// with one log line. Any finite number loads as it is: the frame path takes
// each setting within what it can turn into a picture.
std::optional<double> storedNumber(const UserDefaults& defaults, const QString& key)
{
    const auto number = defaults.numberForKey(key);
    if (!number) {
        reportUnusable(key, "is not a number");
        return std::nullopt;
    }
    if (!std::isfinite(*number)) {
        reportUnusable(key, "is not a finite number");
        return std::nullopt;
    }
    return number;
}

} // namespace

AppViewModel::Environment AppViewModel::defaultEnvironment()
{
    Environment environment;
    environment.defaults = &UserDefaults::standard();
    environment.makeMonitor = [] {
        return VirtualCameraMonitor::create();
    };
    environment.makePipeline = [] {
        return CameraPipeline::create();
    };
    environment.makeExtensionManager = [] {
        return std::make_unique<ExtensionManager>();
    };
    return environment;
}

std::shared_ptr<AppViewModel> AppViewModel::create(Environment environment)
{
    std::shared_ptr<AppViewModel> model(new AppViewModel(std::move(environment)));
    // The pipeline holds its delegate weakly, so the model must exist as a
    // shared object before it can become the delegate.
    model->pipeline_->setDelegate(std::weak_ptr<CameraPipelineDelegate>(model));
    model->handSettingsToPipeline();
    // A save that fails (a full disk, a read-only configuration folder) is
    // said in the status line; the store says it once until a save works.
    model->environment_.defaults->setSaveFailureHandler(
        dispatch::bindWeak(std::weak_ptr<AppViewModel>(model), [](AppViewModel& self) {
            self.showNotice(localized("The settings could not be saved."));
        }));
    return model;
}

AppViewModel::AppViewModel(Environment environment)
    : statusMessage(objectWillChange_, localized("Ready")), environment_(std::move(environment))
{
    // The published fields up to isPreviewEnabled have their initial values;
    // then the monitor (it does not poll yet) ...
    captureRequested_ = false;
    isRuntimeDirectoryUsable_ = cmio::providerSocketDirectory().has_value();
    demandMonitor_ = environment_.makeMonitor();
    // ... the remaining fields have theirs, then the pipeline and the manager.
    pipeline_ = environment_.makePipeline();
    extensionManager_ = environment_.makeExtensionManager();
    installChangeHandling();
    loadPersistedSettings();
}

AppViewModel::~AppViewModel() = default;

void AppViewModel::installChangeHandling()
{
    dispatch::assertOnMainQueue();
    UserDefaults& defaults = *environment_.defaults;

    isEnabled.onDidSet([this](const bool&) { applyCaptureDemand(); });
    isPreviewEnabled.onDidSet([this](const bool&) { applyCaptureDemand(); });
    selectedCameraID.onDidSet([this](const QString& previous) {
        const QString& current = selectedCameraID.get();
        if (!current.isEmpty() && current != previous && !isAdoptingPipelineCamera_) {
            clearNotice();
            pipeline_->selectCamera(current);
        }
    });
    zoomFactor.onDidSet([this, &defaults](const double&) {
        pipeline_->setZoomFactor(zoomFactor);
        defaults.setDouble(kZoomFactorKey, zoomFactor);
    });
    isFaceTrackingEnabled.onDidSet([this, &defaults](const bool&) {
        pipeline_->setFaceTrackingEnabled(isFaceTrackingEnabled);
        defaults.setBool(kFaceTrackingKey, isFaceTrackingEnabled);
    });
    smoothing.onDidSet([this, &defaults](const double&) {
        pipeline_->setSmoothingFactor(smoothing);
        defaults.setDouble(kSmoothingKey, smoothing);
    });
    headPosition.onDidSet([this, &defaults](const HeadPosition&) {
        pipeline_->setHeadPosition(headPosition);
        defaults.setString(kHeadPositionKey, QString::fromLatin1(rawValue(headPosition)));
    });
    effects.onDidSet([this, &defaults](const VideoEffects& previous) {
        if (effects.get() == previous) {
            return;
        }
        pipeline_->setCurrentEffects(effects);
        // A record that cannot be encoded (NaN, infinity) is not stored; the
        // pipeline has it all the same.
        if (const auto json = effects.get().encodedJson()) {
            defaults.setData(kVideoEffectsKey, *json);
        }
    });
}

void AppViewModel::loadPersistedSettings()
{
    dispatch::assertOnMainQueue();
    // Presence decides whether a key is read, not the value: a finite number
    // loads as it is (a zoom of 0 frames as 1). A loaded value is assigned
    // like an edit, so it reaches the pipeline and is written back. A value
    // no frame can be made with (of the wrong kind, not finite, or a zoom
    // that crops the frame to nothing) keeps the default, says so once and
    // writes nothing, so the other settings stay as stored and nothing
    // unusable is written back.
    const UserDefaults& defaults = *environment_.defaults;
    if (defaults.hasObject(kZoomFactorKey)) {
        if (const auto zoom = storedNumber(defaults, kZoomFactorKey)) {
            if (*zoom > SmoothFaceTracker::kLargestZoomFactor) {
                reportUnusable(kZoomFactorKey, "would crop the picture to nothing");
            } else {
                zoomFactor = *zoom;
            }
        }
    }
    if (defaults.hasObject(kFaceTrackingKey)) {
        if (const auto tracking = defaults.booleanForKey(kFaceTrackingKey)) {
            isFaceTrackingEnabled = *tracking;
        } else {
            reportUnusable(kFaceTrackingKey, "is not a boolean");
        }
    }
    if (defaults.hasObject(kSmoothingKey)) {
        if (const auto factor = storedNumber(defaults, kSmoothingKey)) {
            smoothing = *factor;
        }
    }
    if (defaults.hasObject(kHeadPositionKey)) {
        const auto raw = defaults.stringForKey(kHeadPositionKey);
        const auto position =
            raw ? headPositionFromRawValue(raw->toStdString()) : std::optional<HeadPosition>();
        if (position) {
            headPosition = *position;
        } else {
            reportUnusable(kHeadPositionKey, "is neither \"center\" nor \"upperThird\"");
        }
    }
    if (defaults.hasObject(kVideoEffectsKey)) {
        const auto data = defaults.dataForKey(kVideoEffectsKey);
        const auto decoded = data ? VideoEffects::decodeJson(*data) : std::nullopt;
        if (!decoded) {
            // JSON holds no number that is not finite (one too large for a
            // double fails the record), so a decoded record is usable.
            reportUnusable(kVideoEffectsKey, "is not an effects record");
        } else {
            effects = *decoded;
        }
    }
}

void AppViewModel::handSettingsToPipeline()
{
    dispatch::assertOnMainQueue();
    pipeline_->setZoomFactor(zoomFactor);
    pipeline_->setFaceTrackingEnabled(isFaceTrackingEnabled);
    pipeline_->setSmoothingFactor(smoothing);
    pipeline_->setHeadPosition(headPosition);
    pipeline_->setCurrentEffects(effects);
}

void AppViewModel::start()
{
    dispatch::assertOnMainQueue();
    pipeline_->devicesChanged();
    demandMonitor_->start(
        dispatch::bindWeak(weak_from_this(), [](AppViewModel& self, VirtualCameraDemand demand) {
            self.handleVirtualCameraDemand(demand);
        }));
}

void AppViewModel::stop()
{
    dispatch::assertOnMainQueue();
    demandMonitor_->stop();
    endReaderReturnHold();
    captureRequested_ = false;
    pipeline_->stopCapture();
    // The application ends after this: the camera must be stopped and the
    // frame path idle before it does.
    pipeline_->finishBeforeExit();
}

void AppViewModel::applyCaptureDemand()
{
    dispatch::assertOnMainQueue();
    const CaptureDemand demand{isEnabled, isPreviewEnabled, heldCameraDemand()};
    const bool wanted = demand.shouldCapture();
    if (wanted == captureRequested_) {
        return;
    }
    clearNotice();
    if (!wanted) {
        // The pipeline reports the stop itself. A hold ends with the camera
        // (automatic capture switched off): a reader that comes back later
        // starts it anew.
        endReaderReturnHold();
        captureRequested_ = false;
        pipeline_->stopCapture();
        return;
    }
    captureRequested_ = true;
    statusMessage = localized("Starting camera...");
    pipeline_->startCapture();
}

void AppViewModel::handleVirtualCameraDemand(VirtualCameraDemand demand)
{
    dispatch::assertOnMainQueue();
    const VirtualCameraDemand previous = cameraDemand.get();
    if (demand != previous) {
        cameraDemand = demand;
    }
    if (demand == VirtualCameraDemand::streaming) {
        endReaderReturnHold();
    } else if (previous == VirtualCameraDemand::streaming && captureRequested_) {
        // The last reader left while the camera runs (or starts) for it.
        startReaderReturnHold();
    }
    applyCaptureDemand();
}

VirtualCameraDemand AppViewModel::heldCameraDemand() const
{
    return holdTimer_ ? VirtualCameraDemand::streaming : cameraDemand.get();
}

void AppViewModel::startReaderReturnHold()
{
    dispatch::assertOnMainQueue();
    if (readerReturnHold_ <= std::chrono::milliseconds::zero()) {
        return;
    }
    holdTimer_ = std::make_unique<dispatch::TimerSource>(dispatch::mainQueue());
    holdTimer_->schedule(readerReturnHold_, std::chrono::milliseconds(0));
    holdTimer_->setEventHandler(dispatch::bindWeak(weak_from_this(), [](AppViewModel& self) {
        // A timer may be destroyed inside its own handler: it does not wait
        // for itself.
        self.holdTimer_.reset();
        self.applyCaptureDemand();
    }));
    holdTimer_->resume();
}

void AppViewModel::endReaderReturnHold()
{
    dispatch::assertOnMainQueue();
    if (holdTimer_) {
        holdTimer_->cancel();
        holdTimer_.reset();
    }
}

QString AppViewModel::statusLine() const
{
    dispatch::assertOnMainQueue();
    if (!isEnabled) {
        return localized("Paused");
    }
    // A notice says what just failed while the capture goes on as it was,
    // which the rows below would hide.
    if (!statusNotice.get().isEmpty()) {
        return statusNotice;
    }
    if (isCaptureActive && heldCameraDemand() == VirtualCameraDemand::streaming) {
        return localized("Virtual camera in use");
    }
    if (isCaptureActive) {
        return localized("Preview active");
    }
    if (captureRequested_) {
        return statusMessage;
    }
    if (cameraDemand == VirtualCameraDemand::idle ||
        cameraDemand == VirtualCameraDemand::streaming) {
        return localized("Ready - camera off");
    }
    if (!isRuntimeDirectoryUsable_) {
        // Not the extension's fault: nothing can be published without it.
        return localized("No private runtime directory (XDG_RUNTIME_DIR): the virtual camera "
                         "cannot be published");
    }
    return localized("Camera extension missing or needs an update");
}

void AppViewModel::didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                                  const Rect& crop)
{
    dispatch::assertOnMainQueue();
    // A frame that arrives after the model asked the pipeline to stop is
    // dropped.
    if (!captureRequested_) {
        return;
    }
    previewImage = image;
    detectedFace = faceBox;
    currentCrop = crop;
}

void AppViewModel::didUpdateStatus(const QString& message)
{
    dispatch::mainQueue().async(dispatch::bindWeak(weak_from_this(), [message](AppViewModel& self) {
        self.clearNotice();
        self.statusMessage = message;
    }));
}

void AppViewModel::didUpdateCameras(const std::vector<VideoDeviceInfo>& cameras)
{
    dispatch::assertOnMainQueue();
    availableCameras = cameras;
    if (const auto inUse = pipeline_->selectedDeviceID(); inUse && !inUse->isEmpty()) {
        adoptPipelineCamera();
        return;
    }
    if (cameras.empty() || !selectedCameraID.get().isEmpty()) {
        // Nothing to choose from, or the user's choice stands even when the
        // camera is not in the list.
        return;
    }
    selectedCameraID = cameras.front().id;
}

void AppViewModel::didChangeCaptureActive(bool isActive)
{
    dispatch::mainQueue().async(
        dispatch::bindWeak(weak_from_this(), [isActive](AppViewModel& self) {
            self.clearNotice();
            self.isCaptureActive = isActive;
            if (!isActive) {
                self.previewImage = std::nullopt;
            }
        }));
}

void AppViewModel::didFailCameraSwitch(const QString& message)
{
    dispatch::mainQueue().async(dispatch::bindWeak(weak_from_this(), [message](AppViewModel& self) {
        // The picker shows the camera that goes on at once, not only
        // with the next camera list.
        self.adoptPipelineCamera();
        self.showNotice(message);
    }));
}

void AppViewModel::adoptPipelineCamera()
{
    dispatch::assertOnMainQueue();
    const auto inUse = pipeline_->selectedDeviceID();
    if (!inUse || inUse->isEmpty()) {
        return;
    }
    isAdoptingPipelineCamera_ = true;
    selectedCameraID = *inUse;
    isAdoptingPipelineCamera_ = false;
}

void AppViewModel::showNotice(const QString& message)
{
    dispatch::assertOnMainQueue();
    statusNotice = message;
    noticeTimer_ = std::make_unique<dispatch::TimerSource>(dispatch::mainQueue());
    noticeTimer_->schedule(noticeDuration_, std::chrono::milliseconds(0));
    noticeTimer_->setEventHandler(
        dispatch::bindWeak(weak_from_this(), [](AppViewModel& self) { self.clearNotice(); }));
    noticeTimer_->resume();
}

void AppViewModel::clearNotice()
{
    dispatch::assertOnMainQueue();
    // The timer is left to end on its own: this may run inside its handler.
    if (!statusNotice.get().isEmpty()) {
        statusNotice = QString();
    }
}

} // namespace orvello
