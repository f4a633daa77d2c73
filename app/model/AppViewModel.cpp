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

// The values each setting's control can produce. A stored value outside its
// control's range (or not a number at all) was not written by this
// application and is not used: infinity as a zoom, for one, crops the frame
// to nothing.
struct Range {
    double minimum;
    double maximum;

    bool contains(double value) const
    {
        // A slider's steps may land a rounding error past its ends.
        constexpr double kSlack = 1e-9;
        return std::isfinite(value) && value >= minimum - kSlack && value <= maximum + kSlack;
    }
};
constexpr Range kZoomRange{1.0, 3.0};
constexpr Range kSmoothingRange{0.02, 0.25};
constexpr Range kStrengthRange{0.0, 1.0};
constexpr Range kBrightnessRange{-0.3, 0.3};
constexpr Range kContrastRange{0.7, 1.4};
constexpr Range kSaturationRange{0.0, 2.0};
constexpr Range kWarmthRange{-1.0, 1.0};

void reportUnusable(const QString& key, const char* why)
{
    settingsLog().error("The stored setting \"%s\" %s; its default is used",
                        key.toUtf8().constData(), why);
}

// The stored number of `key` if it lies in `range`; otherwise nothing, with
// one log line.
std::optional<double> storedNumber(const UserDefaults& defaults, const QString& key, Range range)
{
    const auto number = defaults.numberForKey(key);
    if (!number) {
        reportUnusable(key, "is not a number");
        return std::nullopt;
    }
    if (!range.contains(*number)) {
        reportUnusable(key, "is out of range");
        return std::nullopt;
    }
    return number;
}

// The record with every number outside its control's range set back to its
// default; `repaired` names the members that were.
VideoEffects withinRanges(VideoEffects effects, std::string& repaired)
{
    const VideoEffects defaults;
    const auto check = [&](double& value, double fallback, Range range, const char* name) {
        if (!range.contains(value)) {
            value = fallback;
            repaired += repaired.empty() ? name : std::string(", ") + name;
        }
    };
    check(effects.blurStrength, defaults.blurStrength, kStrengthRange, "blurStrength");
    check(effects.eyeContactStrength, defaults.eyeContactStrength, kStrengthRange,
          "eyeContactStrength");
    check(effects.brightness, defaults.brightness, kBrightnessRange, "brightness");
    check(effects.contrast, defaults.contrast, kContrastRange, "contrast");
    check(effects.saturation, defaults.saturation, kSaturationRange, "saturation");
    check(effects.warmth, defaults.warmth, kWarmthRange, "warmth");
    return effects;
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
    // Presence decides whether a key is read. A loaded value is assigned
    // like an edit, so it reaches the pipeline and is written back. A value
    // of the wrong kind or outside the range of its control keeps the
    // default, says so once and writes nothing, so the other settings stay
    // as stored and nothing unusable is written back.
    const UserDefaults& defaults = *environment_.defaults;
    if (defaults.hasObject(kZoomFactorKey)) {
        if (const auto zoom = storedNumber(defaults, kZoomFactorKey, kZoomRange)) {
            zoomFactor = *zoom;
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
        if (const auto factor = storedNumber(defaults, kSmoothingKey, kSmoothingRange)) {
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
            reportUnusable(kVideoEffectsKey, "is not an effects record");
        } else {
            std::string repaired;
            const VideoEffects usable = withinRanges(*decoded, repaired);
            if (!repaired.empty()) {
                settingsLog().error(
                    "The stored setting \"videoEffects\" has %s out of range; the default is "
                    "used for %s",
                    repaired.c_str(), repaired.find(',') == std::string::npos ? "it" : "them");
            }
            effects = usable;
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
    captureRequested_ = false;
    pipeline_->stopCapture();
    // The application ends after this: the camera must be stopped and the
    // frame path idle before it does.
    pipeline_->finishBeforeExit();
}

void AppViewModel::applyCaptureDemand()
{
    dispatch::assertOnMainQueue();
    const CaptureDemand demand{isEnabled, isPreviewEnabled, cameraDemand};
    const bool wanted = demand.shouldCapture();
    if (wanted == captureRequested_) {
        return;
    }
    clearNotice();
    if (!wanted) {
        // The pipeline reports the stop itself.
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
    if (demand != cameraDemand.get()) {
        cameraDemand = demand;
    }
    applyCaptureDemand();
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
    if (isCaptureActive && cameraDemand == VirtualCameraDemand::streaming) {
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
