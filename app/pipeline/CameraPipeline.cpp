#include "pipeline/CameraPipeline.h"

#include "capture/CaptureDevice.h"
#include "capture/V4L2HotplugMonitor.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "dispatch/Weak.h"
#include "foundation/Bundle.h"
#include "imaging/AffineTransform.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"
#include "link/CameraDeviceInterface.h"
#include "link/ExtensionSinkConnector.h"
#include "media/HostClock.h"
#include "pipeline/VideoEffectsRenderer.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <QStringList>
#include <cstdio>
#include <cstring>

namespace orvello {

namespace {

constexpr int kOutputWidth = CommonConfig::defaultWidth;
constexpr int kOutputHeight = CommonConfig::defaultHeight;
// While disconnected, every this many frames tries to connect again.
constexpr std::int64_t kReconnectInterval = 60;
// This many failed sends in a row drop the connection.
constexpr std::int64_t kMaxFailedSends = 30;
// How often the camera watch looks, how long a running camera may send
// nothing before it counts as lost, and how often a lost camera is opened
// again.
constexpr auto kCameraWatchInterval = std::chrono::milliseconds(250);
constexpr std::int64_t kCameraSilenceLimit = 1'500'000'000;
constexpr std::int64_t kReopenInterval = 1'000'000'000;

std::int64_t hostNow()
{
    return static_cast<std::int64_t>(media::HostClock::nowNanoseconds());
}

// The person mask is made on every second frame and reused on the next: the
// segmentation is the most expensive network, and at 30 frames/s a mask one
// frame old lags a moving person by one frame only.
constexpr int kMaskInterval = 2;

std::string_view deviceName()
{
    return CommonConfig::cameraExtensionDeviceName;
}

} // namespace

CameraPipeline::Environment CameraPipeline::defaultEnvironment()
{
    Environment environment;
    environment.cameraDevices = CameraDeviceInterface::system();
    environment.modelDirectory = Bundle::main().resourcesDirectory() / "models";
    environment.discovery = &capture::CaptureDeviceDiscovery::systemDefault();
    environment.authorization = CameraAuthorization::system();
    environment.makeDeviceNotifications = [] {
        return std::make_unique<capture::DeviceNotifications>(capture::DeviceNotifications::Options{
            capture::V4L2HotplugMonitor::createUdevMonitor(), true, {}});
    };
    return environment;
}

std::shared_ptr<CameraPipeline> CameraPipeline::create(Environment environment)
{
    std::shared_ptr<CameraPipeline> pipeline(new CameraPipeline(std::move(environment)));
    // Notifications hold the pipeline weakly, so it must be shared first.
    pipeline->registerForDeviceNotifications();
    return pipeline;
}

CameraPipeline::CameraPipeline(Environment environment) : environment_(std::move(environment))
{
    captureSession_ = std::make_unique<capture::CaptureSession>();
    videoOutput_ = capture::CaptureVideoDataOutput::create();
    currentInput_.reset();
    captureRequested_ = false;
    acceptsFrames_ = false;
    sessionQueue_ = std::make_shared<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".sessionQueue",
        dispatch::QualityOfService::Default);
    videoProcessingQueue_ = std::make_shared<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".videoQueue",
        dispatch::QualityOfService::UserInteractive);
    ciContext_ = std::make_unique<imaging::RenderContext>();
    sequenceHandler_ =
        std::make_unique<vision::SequenceRequestHandler>(environment_.modelDirectory);
    lastFaceBox_.reset();
    effectsRenderer_ = std::make_unique<VideoEffectsRenderer>();
    sinkConnector_ = std::make_unique<ExtensionSinkConnector>(environment_.cameraDevices);
    reconnectFrameCounter_ = 0;
    failedSendCounter_ = 0;
    bufferPool_ = media::PixelBufferPool::create(
        media::PixelBufferAttributes{kOutputWidth, kOutputHeight, media::kPixelFormat32BGRA, true});
}

CameraPipeline::~CameraPipeline()
{
    if (deviceNotifications_) {
        deviceNotifications_->removeObserver(deviceObserver_);
        deviceNotifications_.reset();
    }
    // Let queued work finish before the members it uses go away.
    cameraWatch_.reset();
    sessionQueue_.reset();
    captureSession_->stopRunning();
    videoProcessingQueue_.reset();
}

void CameraPipeline::setDelegate(std::weak_ptr<CameraPipelineDelegate> delegate)
{
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CameraPipelineDelegate> CameraPipeline::delegate() const
{
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void CameraPipeline::setZoomFactor(double zoomFactor)
{
    zoomFactor_.store(zoomFactor);
}

void CameraPipeline::setFaceTrackingEnabled(bool isEnabled)
{
    isFaceTrackingEnabled_.store(isEnabled);
}

void CameraPipeline::setSmoothingFactor(double smoothingFactor)
{
    faceTracker_.setSmoothingFactor(smoothingFactor);
}

void CameraPipeline::setHeadPosition(HeadPosition headPosition)
{
    faceTracker_.setHeadPosition(headPosition);
}

void CameraPipeline::setCurrentEffects(const VideoEffects& effects)
{
    std::lock_guard lock(effectsLock_);
    currentEffects_ = effects;
}

std::optional<QString> CameraPipeline::selectedDeviceID() const
{
    std::lock_guard lock(selectedDeviceLock_);
    return selectedDeviceID_;
}

void CameraPipeline::setSelectedDeviceID(std::optional<QString> uniqueID)
{
    std::lock_guard lock(selectedDeviceLock_);
    selectedDeviceID_ = std::move(uniqueID);
}

void CameraPipeline::beginAcceptingFrames()
{
    acceptsFrames_ = true;
    hasReusableMask_ = false;
    reconnectFrameCounter_ = 0;
    failedSendCounter_ = 0;
    sinkConnector_->connect(deviceName());
}

void CameraPipeline::processFrame(const media::SampleBuffer& sampleBuffer)
{
    if (!acceptsFrames_) {
        return;
    }
    const media::PixelBufferRef& frame = sampleBuffer.imageBuffer();
    if (!frame) {
        return;
    }
    const double width = frame->width();
    const double height = frame->height();

    VideoEffects effects;
    {
        std::lock_guard lock(effectsLock_);
        effects = currentEffects_;
    }
    const bool isTracking = isFaceTrackingEnabled_.load();

    // The face request is small and made fresh for every frame; the
    // segmentation request lives as long as the renderer.
    std::optional<vision::FaceLandmarksRequest> landmarksRequest;
    std::optional<vision::FaceRectanglesRequest> rectanglesRequest;
    std::vector<vision::Request*> requests;
    if (effects.isEyeContactEnabled) {
        requests.push_back(&landmarksRequest.emplace());
    } else if (isTracking) {
        requests.push_back(&rectanglesRequest.emplace());
    }
    const std::pair<int, int> frameSize{frame->width(), frame->height()};
    if (!effects.isBackgroundBlurEnabled || frameSize != maskFrameSize_) {
        hasReusableMask_ = false;
    }
    const bool isMaskDue =
        effects.isBackgroundBlurEnabled && (!hasReusableMask_ || maskAge_ + 1 >= kMaskInterval);
    if (isMaskDue) {
        requests.push_back(&effectsRenderer_->segmentationRequest());
    }
    if (!requests.empty()) {
        // A failure leaves the requests without results, which the steps
        // below handle like no face and no mask.
        sequenceHandler_->perform(requests, *frame, vision::Orientation::up);
    }

    // The largest face wins; of equal areas the first reported.
    const std::vector<vision::FaceObservation>* faces = nullptr;
    if (landmarksRequest) {
        faces = &landmarksRequest->results();
    } else if (rectanglesRequest) {
        faces = &rectanglesRequest->results();
    }
    std::optional<vision::FaceObservation> face;
    if (faces) {
        for (const auto& candidate : *faces) {
            if (!face || candidate.boundingBox.area() > face->boundingBox.area()) {
                face = candidate;
            }
        }
    }

    if (!isTracking) {
        lastFaceBox_.reset();
    } else if (face) {
        lastFaceBox_ = face->boundingBox;
    }

    // A request that was not performed keeps the results of the last time
    // it was: the mask of an earlier frame.
    media::PixelBufferRef mask;
    if (effects.isBackgroundBlurEnabled &&
        !effectsRenderer_->segmentationRequest().results().empty()) {
        mask = effectsRenderer_->segmentationRequest().results().front().pixelBuffer;
    }
    if (isMaskDue) {
        hasReusableMask_ = mask != nullptr;
        maskAge_ = 0;
        maskFrameSize_ = frameSize;
    } else if (hasReusableMask_) {
        ++maskAge_;
    }

    faceTracker_.updateTarget(lastFaceBox_, zoomFactor_.load());
    const Rect crop = faceTracker_.advance();

    // Effects at camera resolution, before the crop.
    imaging::Image image(frame);
    if (effects.isEyeContactEnabled) {
        image = effectsRenderer_->applyEyeContact(image, face, effects.eyeContactStrength);
    } else {
        effectsRenderer_->resetEyeContact();
    }
    if (effects.isBackgroundBlurEnabled && mask) {
        image = effectsRenderer_->applyBackgroundBlur(image, mask, effects.blurStrength);
    }
    if (effects.hasColorAdjustments()) {
        image = effectsRenderer_->applyColorAdjustments(image, effects);
    }

    // Crop and scale to the output size; the two scale factors are
    // independent, so a frame that is not 16:9 is stretched, not letterboxed.
    const Rect pixelRect{crop.x * width, crop.y * height, crop.width * width, crop.height * height};
    image = image.croppedTo(pixelRect)
                .transformed(imaging::AffineTransform::translation(-pixelRect.x, -pixelRect.y))
                .transformed(imaging::AffineTransform::scale(kOutputWidth / pixelRect.width,
                                                             kOutputHeight / pixelRect.height));
    if (effects.isMirrored) {
        image = image.transformed(imaging::AffineTransform::translation(-kOutputWidth, 0))
                    .transformed(imaging::AffineTransform::scale(-1, 1));
    }

    if (!bufferPool_) {
        return;
    }
    media::PixelBufferRef output = bufferPool_->createPixelBuffer();
    if (!output) {
        return;
    }
    ciContext_->render(image, *output);

    if (!sinkConnector_->isConnected()) {
        if (++reconnectFrameCounter_ >= kReconnectInterval) {
            reconnectFrameCounter_ = 0;
            if (sinkConnector_->connect(deviceName())) {
                reportStatus(localized("Connected to virtual camera"));
            }
        }
    }
    if (sinkConnector_->isConnected()) {
        if (sinkConnector_->send(output)) {
            failedSendCounter_ = 0;
        } else if (++failedSendCounter_ >= kMaxFailedSends) {
            failedSendCounter_ = 0;
            sinkConnector_->disconnect();
        }
    }

    // The preview is the output frame itself: the buffer is complete and is
    // never written again until every holder has let go of it and it returns
    // to the pool, so the bitmap shares its pixels instead of copying 8 MB.
    // The delivery carries copies of everything else it reports.
    std::shared_ptr<const std::uint8_t[]> pixels(output, output->baseAddress());
    PreviewImage preview(output->width(), output->height(), output->bytesPerRow(),
                         std::move(pixels));
    const std::optional<Rect> faceBox = lastFaceBox_;
    dispatch::mainQueue().async(dispatch::bindWeak(
        weak_from_this(), [preview = std::move(preview), faceBox, crop](CameraPipeline& self) {
            if (auto receiver = self.delegate()) {
                receiver->didOutputFrame(preview, faceBox, crop);
            }
        }));
}

// MARK: Camera discovery

std::vector<VideoDeviceInfo> CameraPipeline::discoverCameras() const
{
    using capture::CaptureDeviceType;
    if (!environment_.discovery) {
        return {};
    }
    const auto& discovery = *environment_.discovery;
    // The discovery session for built-in and external cameras first, then
    // whatever the older enumeration adds, in its order.
    auto devices = discovery.discoverySession(
        {CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External},
        capture::MediaType::Video, capture::CaptureDevicePosition::Unspecified);
    for (auto& device : discovery.devicesWithMediaType(capture::MediaType::Video)) {
        const bool isListed = std::any_of(devices.begin(), devices.end(), [&](const auto& listed) {
            return listed->uniqueID() == device->uniqueID();
        });
        if (!isListed) {
            devices.push_back(std::move(device));
        }
    }
    // Never offer our own virtual camera; another program's stays.
    const QString ownCamera = QString::fromStdString(CommonConfig::deviceUUID().toString());
    std::vector<VideoDeviceInfo> cameras;
    for (const auto& device : devices) {
        const QString id = QString::fromStdString(device->uniqueID());
        if (id.compare(ownCamera, Qt::CaseInsensitive) == 0) {
            continue;
        }
        cameras.push_back({id, QString::fromStdString(device->localizedName())});
    }
    return cameras;
}

void CameraPipeline::devicesChanged()
{
    auto cameras = discoverCameras();
    dispatch::mainQueue().async(
        dispatch::bindWeak(weak_from_this(), [cameras = std::move(cameras)](CameraPipeline& self) {
            if (auto receiver = self.delegate()) {
                receiver->didUpdateCameras(cameras);
            }
        }));
}

void CameraPipeline::registerForDeviceNotifications()
{
    // Cameras plugged in or out (udev) and published cameras coming and going
    // (their provider sockets and connections) both lead to a fresh list.
    // The notification thread only posts to the session queue and never
    // holds the pipeline itself, so the pipeline is never destroyed there.
    if (!environment_.makeDeviceNotifications) {
        return;
    }
    deviceNotifications_ = environment_.makeDeviceNotifications();
    if (deviceNotifications_) {
        deviceObserver_ = deviceNotifications_->addObserver(
            [weakQueue = std::weak_ptr<dispatch::SerialQueue>(sessionQueue_),
             weakSelf = weak_from_this()](const capture::DeviceNotification&) {
                if (const auto queue = weakQueue.lock()) {
                    queue->async(dispatch::bindWeak(weakSelf, [](CameraPipeline& self) {
                        self.devicesChanged();
                        // A camera that came back is picked up at once.
                        if (self.isCameraLost_) {
                            self.watchCamera();
                        }
                    }));
                }
            });
    }
}

// MARK: Capture control (session queue)

void CameraPipeline::startCapture()
{
    sessionQueue_->async(dispatch::bindWeak(
        weak_from_this(), [](CameraPipeline& self) { self.handleStartRequest(); }));
}

void CameraPipeline::stopCapture()
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) {
        self.stopSession();
        self.reportStatus(localized("Camera stopped"));
    }));
}

void CameraPipeline::finishBeforeExit()
{
    // No notification posts to the session queue from now on; then the
    // session queue runs the pending stop, which stops the camera and waits
    // for the frame in progress on the video queue.
    if (deviceNotifications_) {
        deviceNotifications_->removeObserver(deviceObserver_);
        deviceNotifications_.reset();
    }
    sessionQueue_->sync([] {});
    videoProcessingQueue_->sync([] {});
}

void CameraPipeline::selectCamera(const QString& uniqueID)
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [uniqueID](CameraPipeline& self) {
        self.setSelectedDeviceID(uniqueID);
        if (self.captureSession_->isRunning()) {
            self.switchCamera(uniqueID);
        }
    }));
}

void CameraPipeline::handleStartRequest()
{
    if (captureRequested_) {
        return;
    }
    captureRequested_ = true;
    const auto status = environment_.authorization ? environment_.authorization->status()
                                                   : CameraAuthorizationStatus::authorized;
    switch (status) {
    case CameraAuthorizationStatus::notDetermined: {
        // The answer may come on any thread. Like a device notification, it
        // only posts to the session queue and never holds the pipeline, so
        // the pipeline is never destroyed on the answering thread.
        environment_.authorization->requestAccess(
            [weakQueue = std::weak_ptr<dispatch::SerialQueue>(sessionQueue_),
             weakSelf = weak_from_this(), stopsAtPrompt = stopCount_](bool isGranted) {
                const auto queue = weakQueue.lock();
                if (!queue) {
                    return;
                }
                queue->async(dispatch::bindWeak(
                    weakSelf, [isGranted, stopsAtPrompt](CameraPipeline& pipeline) {
                        // A stop that came in meanwhile wins over the answer.
                        if (!pipeline.captureRequested_ || pipeline.stopCount_ != stopsAtPrompt) {
                            return;
                        }
                        if (isGranted) {
                            pipeline.startSession();
                        } else {
                            pipeline.captureRequested_ = false;
                            pipeline.reportStatus(localized("Camera access was denied."));
                        }
                    }));
            });
        return;
    }
    case CameraAuthorizationStatus::authorized:
        startSession();
        return;
    case CameraAuthorizationStatus::restricted:
    case CameraAuthorizationStatus::denied:
        captureRequested_ = false;
        reportStatus(localized("Camera access is not available. Please add your user to the video "
                               "group or allow it in your desktop's privacy settings."));
        return;
    }
}

void CameraPipeline::startSession()
{
    if (!captureRequested_) {
        return;
    }
    if (!configureSession()) {
        stopSession();
        reportStatus(localized("No usable camera available."));
        return;
    }
    videoProcessingQueue_->sync([this] { beginAcceptingFrames(); });
    captureSession_->startRunning();
    if (captureSession_->isRunning()) {
        reportCaptureActive(true);
        reportStatus(localized("Camera running"));
        startCameraWatch();
    } else {
        stopSession();
        reportStatus(localized("Could not start the camera."));
    }
}

bool CameraPipeline::configureSession()
{
    captureSession_->beginConfiguration();
    captureSession_->setSessionPreset(capture::CaptureSessionPreset::High);

    auto cameras = discoverCameras();
    dispatch::mainQueue().async(
        dispatch::bindWeak(weak_from_this(), [cameras](CameraPipeline& self) {
            if (auto receiver = self.delegate()) {
                receiver->didUpdateCameras(cameras);
            }
        }));

    const auto findDevice = [this](const QString& id) -> capture::CaptureDeviceRef {
        return environment_.discovery ? environment_.discovery->deviceWithUniqueID(id.toStdString())
                                      : nullptr;
    };
    capture::CaptureDeviceRef device;
    const auto wanted = selectedDeviceID();
    if (wanted && std::any_of(cameras.begin(), cameras.end(),
                              [&](const auto& camera) { return camera.id == *wanted; })) {
        device = findDevice(*wanted);
    }
    if (!device && !cameras.empty()) {
        device = findDevice(cameras.front().id);
    }
    if (!device) {
        std::printf("Keine Kamera gefunden\n");
        std::fflush(stdout);
        captureSession_->commitConfiguration();
        return false;
    }
    setSelectedDeviceID(QString::fromStdString(device->uniqueID()));

    if (currentInput_) {
        captureSession_->removeInput(currentInput_);
        currentInput_.reset();
    }
    auto created = capture::CaptureDeviceInput::create(device);
    if (!created.input) {
        std::printf("Fehler beim Konfigurieren der Kamera: %s\n", created.errorDescription.c_str());
        std::fflush(stdout);
        captureSession_->commitConfiguration();
        return false;
    }
    if (!captureSession_->canAddInput(created.input)) {
        captureSession_->commitConfiguration();
        return false;
    }
    captureSession_->addInput(created.input);
    currentInput_ = created.input;
    videoOutput_->setAlwaysDiscardsLateVideoFrames(true);
    videoOutput_->setVideoSettings(capture::VideoSettings{media::kPixelFormat32BGRA});
    videoOutput_->setSampleBufferDelegate(
        std::weak_ptr<capture::CaptureVideoDataOutputSampleBufferDelegate>(shared_from_this()),
        videoProcessingQueue_);
    const auto outputs = captureSession_->outputs();
    if (std::find(outputs.begin(), outputs.end(), videoOutput_) == outputs.end() &&
        captureSession_->canAddOutput(videoOutput_)) {
        captureSession_->addOutput(videoOutput_);
    }
    captureSession_->commitConfiguration();
    const auto configured = captureSession_->outputs();
    return std::find(configured.begin(), configured.end(), videoOutput_) != configured.end();
}

void CameraPipeline::stopSession()
{
    captureRequested_ = false;
    ++stopCount_;
    stopCameraWatch();
    captureSession_->stopRunning();
    videoProcessingQueue_->sync([this] {
        acceptsFrames_ = false;
        sinkConnector_->disconnect();
        lastFaceBox_.reset();
    });
    captureSession_->beginConfiguration();
    for (const auto& input : captureSession_->inputs()) {
        captureSession_->removeInput(input);
    }
    currentInput_.reset();
    captureSession_->commitConfiguration();
    reportCaptureActive(false);
}

void CameraPipeline::switchCamera(const QString& uniqueID)
{
    auto device = environment_.discovery
                      ? environment_.discovery->deviceWithUniqueID(uniqueID.toStdString())
                      : nullptr;
    if (!device) {
        return;
    }
    const capture::CaptureDeviceInputRef previousInput = currentInput_;
    captureSession_->beginConfiguration();
    if (previousInput) {
        // Removed from the session; it stays the current input for now.
        captureSession_->removeInput(previousInput);
    }
    auto created = capture::CaptureDeviceInput::create(device);
    bool isAdded = false;
    if (!created.input) {
        std::printf("Fehler beim Wechseln der Kamera: %s\n", created.errorDescription.c_str());
        std::fflush(stdout);
    } else if (captureSession_->canAddInput(created.input)) {
        captureSession_->addInput(created.input);
        isAdded = true;
    }
    if (!isAdded && previousInput) {
        captureSession_->addInput(previousInput);
    }
    // The new camera's stream starts here: a camera that opens may still be
    // unable to stream (another program holds it, or it offers no picture
    // format we read), and the session then stops.
    captureSession_->commitConfiguration();

    bool isSwitched = isAdded;
    if (isAdded && !captureSession_->isRunning()) {
        isSwitched = false;
        std::printf("Fehler beim Wechseln der Kamera: %s\n",
                    captureSession_->lastStreamError().c_str());
        std::fflush(stdout);
        // The previous camera goes back into the session and streams again.
        captureSession_->beginConfiguration();
        captureSession_->removeInput(created.input);
        if (previousInput) {
            captureSession_->addInput(previousInput);
        }
        captureSession_->commitConfiguration();
        captureSession_->startRunning();
        if (!captureSession_->isRunning()) {
            stopSession();
            reportStatus(localized("Could not start the camera."));
            return;
        }
    }
    if (isSwitched) {
        currentInput_ = created.input;
        reportStatus(localizedFormat("Camera switched to %@",
                                     {QString::fromStdString(device->localizedName())}));
        return;
    }
    // The pipeline goes on with the camera in the session.
    setSelectedDeviceID(previousInput ? std::optional<QString>(QString::fromStdString(
                                            previousInput->device()->uniqueID()))
                                      : std::nullopt);
    reportStatus(localizedFormat("Could not switch to %@",
                                 {QString::fromStdString(device->localizedName())}));
}

void CameraPipeline::captureOutputDidOutputSampleBuffer(capture::CaptureVideoDataOutput&,
                                                        const media::SampleBufferRef& sampleBuffer)
{
    // The output calls on the video processing queue, at most one frame
    // waiting: late frames were discarded before they got here.
    // A frame in progress, however slow, means the camera is delivering:
    // the watch counts silence from the end of the last frame.
    isFrameInProgress_.store(true);
    lastFrameAt_.store(hostNow());
    if (sampleBuffer) {
        processFrame(*sampleBuffer);
    }
    lastFrameAt_.store(hostNow());
    isFrameInProgress_.store(false);
}

// MARK: Camera watch (session queue)

void CameraPipeline::startCameraWatch()
{
    isCameraLost_ = false;
    lastFrameAt_.store(hostNow());
    if (cameraWatch_) {
        return;
    }
    cameraWatch_ = std::make_unique<dispatch::TimerSource>(*sessionQueue_);
    cameraWatch_->schedule(kCameraWatchInterval, kCameraWatchInterval, kCameraWatchInterval / 4);
    cameraWatch_->setEventHandler(
        dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) { self.watchCamera(); }));
    cameraWatch_->resume();
}

void CameraPipeline::stopCameraWatch()
{
    if (cameraWatch_) {
        cameraWatch_->cancel();
        cameraWatch_.reset();
    }
    isCameraLost_ = false;
}

void CameraPipeline::watchCamera()
{
    if (!captureRequested_ || !cameraWatch_) {
        return;
    }
    const std::int64_t now = hostNow();
    const bool isSilent =
        !isFrameInProgress_.load() && now - lastFrameAt_.load() >= kCameraSilenceLimit;
    if (!isCameraLost_) {
        if (!isSilent) {
            return;
        }
        // The status must not claim a camera while no frame comes.
        isCameraLost_ = true;
        lastReopenAt_ = 0;
        reportCaptureActive(false);
        reportStatus(localized("No usable camera available."));
    } else if (!isSilent) {
        // Frames flow again: a stopped camera went on, or one was opened.
        isCameraLost_ = false;
        reportCaptureActive(true);
        reportStatus(localized("Camera running"));
        return;
    }
    // A camera that only pauses keeps its stream. One whose stream ended, or
    // that is no longer listed, is replaced by whichever camera is there
    // (the same one when it came back), at most once a second.
    const auto cameras = discoverCameras();
    const auto inUse = selectedDeviceID();
    const bool isListed =
        inUse && std::any_of(cameras.begin(), cameras.end(),
                             [&](const auto& camera) { return camera.id == *inUse; });
    if (cameras.empty() || (isListed && !captureSession_->hasStreamEnded()) ||
        now - lastReopenAt_ < kReopenInterval) {
        return;
    }
    lastReopenAt_ = now;
    captureSession_->stopRunning();
    if (configureSession()) {
        captureSession_->startRunning();
    }
    // Running is reported once its frames arrive.
}

void CameraPipeline::reportStatus(const QString& message)
{
    if (auto receiver = delegate()) {
        receiver->didUpdateStatus(message);
    }
}

void CameraPipeline::reportCaptureActive(bool isActive)
{
    if (auto receiver = delegate()) {
        receiver->didChangeCaptureActive(isActive);
    }
}

} // namespace orvello
