#include "pipeline/CameraPipeline.h"

#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Weak.h"
#include "foundation/Bundle.h"
#include "imaging/AffineTransform.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"
#include "link/CameraDeviceInterface.h"
#include "link/ExtensionSinkConnector.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureDeviceConnection.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "cmio/ProviderWatcher.h"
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

std::string_view deviceName() { return CommonConfig::cameraExtensionDeviceName; }

} // namespace

CameraPipeline::Environment CameraPipeline::defaultEnvironment()
{
    Environment environment;
    environment.cameraDevices = CameraDeviceInterface::system();
    environment.modelDirectory = Bundle::main().resourcesDirectory() / "models";
    environment.discovery = &capture::CaptureDeviceDiscovery::systemDefault();
    environment.authorization = CameraAuthorization::system();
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
    // No input yet; the output is the frame delivery below.
    captureRequested_ = false;
    acceptsFrames_ = false;
    sessionQueue_ = std::make_unique<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".sessionQueue", dispatch::QualityOfService::Default);
    videoProcessingQueue_ = std::make_unique<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".videoQueue", dispatch::QualityOfService::UserInteractive);
    ciContext_ = std::make_unique<imaging::RenderContext>();
    sequenceHandler_ = std::make_unique<vision::SequenceRequestHandler>(environment_.modelDirectory);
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
    providerWatcher_.reset();
    if (currentInput_) {
        currentInput_->stop();
    }
    // Let queued work finish before the members it uses go away.
    sessionQueue_.reset();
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

void CameraPipeline::setZoomFactor(double zoomFactor) { zoomFactor_.store(zoomFactor); }

void CameraPipeline::setFaceTrackingEnabled(bool isEnabled) { isFaceTrackingEnabled_.store(isEnabled); }

void CameraPipeline::setSmoothingFactor(double smoothingFactor) { faceTracker_.setSmoothingFactor(smoothingFactor); }

void CameraPipeline::setHeadPosition(HeadPosition headPosition) { faceTracker_.setHeadPosition(headPosition); }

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
    if (effects.isBackgroundBlurEnabled) {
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

    media::PixelBufferRef mask;
    if (effects.isBackgroundBlurEnabled && !effectsRenderer_->segmentationRequest().results().empty()) {
        mask = effectsRenderer_->segmentationRequest().results().front().pixelBuffer;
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

    // The preview carries copies of everything it reports.
    if (auto bitmap = ciContext_->createBitmap(imaging::Image(output), Rect{0, 0, double(kOutputWidth),
                                                                              double(kOutputHeight)})) {
        auto owner = std::make_shared<imaging::Bitmap>(std::move(*bitmap));
        std::shared_ptr<const std::uint8_t[]> pixels(owner, owner->data());
        PreviewImage preview(owner->width(), owner->height(), owner->bytesPerRow(), std::move(pixels));
        const std::optional<Rect> faceBox = lastFaceBox_;
        dispatch::mainQueue().async(dispatch::bindWeak(
            weak_from_this(), [preview = std::move(preview), faceBox, crop](CameraPipeline& self) {
                if (auto receiver = self.delegate()) {
                    receiver->didOutputFrame(preview, faceBox, crop);
                }
            }));
    }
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
    auto devices = discovery.discoverySession({CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External},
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
    dispatch::mainQueue().async(dispatch::bindWeak(weak_from_this(), [cameras = std::move(cameras)](CameraPipeline& self) {
        if (auto receiver = self.delegate()) {
            receiver->didUpdateCameras(cameras);
        }
    }));
}

void CameraPipeline::registerForDeviceNotifications()
{
    // Published cameras come and go with their provider sockets; V4L2
    // cameras with udev events. Either way the list is discovered afresh.
    providerWatcher_ = std::make_unique<cmio::ProviderWatcher>(
        *sessionQueue_, dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) { self.devicesChanged(); }));
    providerWatcher_->start();
}

// MARK: Capture control (session queue)

void CameraPipeline::startCapture()
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) { self.handleStartRequest(); }));
}

void CameraPipeline::stopCapture()
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) {
        self.stopSession();
        self.reportStatus(localized("Camera stopped"));
    }));
}

void CameraPipeline::selectCamera(const QString& uniqueID)
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [uniqueID](CameraPipeline& self) {
        self.setSelectedDeviceID(uniqueID);
        if (self.isSessionRunning_) {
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
    const auto status =
        environment_.authorization ? environment_.authorization->status() : CameraAuthorizationStatus::authorized;
    switch (status) {
    case CameraAuthorizationStatus::notDetermined: {
        std::weak_ptr<CameraPipeline> weak = weak_from_this();
        environment_.authorization->requestAccess([weak](bool isGranted) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->sessionQueue_->async(dispatch::bindWeak(weak, [isGranted](CameraPipeline& pipeline) {
                // A stop that came in meanwhile wins over the answer.
                if (!pipeline.captureRequested_) {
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
        reportStatus(localized("Camera access is not available. Please allow it in System Settings."));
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

    // Start the session running: the input starts streaming into the output.
    std::string error;
    const std::uint64_t generation = ++sessionGeneration_;
    std::weak_ptr<CameraPipeline> weak = weak_from_this();
    capture::CaptureDeviceConnection::Callbacks callbacks;
    callbacks.frame = [weak](const media::SampleBufferRef& sampleBuffer) {
        if (auto self = weak.lock()) {
            self->deliverFrame(sampleBuffer);
        }
    };
    callbacks.ended = [weak, generation] {
        if (auto self = weak.lock()) {
            self->sessionQueue_->async(dispatch::bindWeak(
                weak, [generation](CameraPipeline& pipeline) { pipeline.handleCameraEnded(generation); }));
        }
    };
    isSessionRunning_ = currentInput_ && currentInput_->start(std::move(callbacks), error);
    if (isSessionRunning_) {
        reportCaptureActive(true);
        reportStatus(localized("Camera running"));
    } else {
        stopSession();
        reportStatus(localized("Could not start the camera."));
    }
}

bool CameraPipeline::configureSession()
{
    auto cameras = discoverCameras();
    dispatch::mainQueue().async(dispatch::bindWeak(weak_from_this(), [cameras](CameraPipeline& self) {
        if (auto receiver = self.delegate()) {
            receiver->didUpdateCameras(cameras);
        }
    }));

    std::shared_ptr<const capture::CaptureDevice> device;
    const auto findDevice = [this](const QString& id) -> std::shared_ptr<const capture::CaptureDevice> {
        return environment_.discovery ? environment_.discovery->deviceWithUniqueID(id.toStdString()) : nullptr;
    };
    const auto wanted = selectedDeviceID();
    if (wanted && std::any_of(cameras.begin(), cameras.end(), [&](const auto& camera) { return camera.id == *wanted; })) {
        device = findDevice(*wanted);
    }
    if (!device && !cameras.empty()) {
        device = findDevice(cameras.front().id);
    }
    if (!device) {
        std::printf("Keine Kamera gefunden\n");
        std::fflush(stdout);
        return false;
    }
    setSelectedDeviceID(QString::fromStdString(device->uniqueID()));

    if (currentInput_) {
        currentInput_->stop();
        currentInput_.reset();
        currentDevice_.reset();
    }
    std::string error;
    auto input = device->open(error);
    if (!input) {
        std::printf("Fehler beim Konfigurieren der Kamera: %s\n", error.c_str());
        std::fflush(stdout);
        return false;
    }
    currentInput_ = std::move(input);
    currentDevice_ = device;
    return true;
}

void CameraPipeline::stopSession()
{
    captureRequested_ = false;
    ++sessionGeneration_;
    if (currentInput_) {
        currentInput_->stop();
    }
    isSessionRunning_ = false;
    videoProcessingQueue_->sync([this] {
        acceptsFrames_ = false;
        sinkConnector_->disconnect();
        lastFaceBox_.reset();
    });
    currentInput_.reset();
    currentDevice_.reset();
    reportCaptureActive(false);
}

void CameraPipeline::switchCamera(const QString& uniqueID)
{
    auto device = environment_.discovery ? environment_.discovery->deviceWithUniqueID(uniqueID.toStdString()) : nullptr;
    if (!device) {
        return;
    }
    std::string error;
    auto input = device->open(error);
    if (!input) {
        std::printf("Fehler beim Wechseln der Kamera: %s\n", error.c_str());
        std::fflush(stdout);
        return; // the previous camera stays in the session
    }
    const std::uint64_t generation = ++sessionGeneration_;
    std::weak_ptr<CameraPipeline> weak = weak_from_this();
    capture::CaptureDeviceConnection::Callbacks callbacks;
    callbacks.frame = [weak](const media::SampleBufferRef& sampleBuffer) {
        if (auto self = weak.lock()) {
            self->deliverFrame(sampleBuffer);
        }
    };
    callbacks.ended = [weak, generation] {
        if (auto self = weak.lock()) {
            self->sessionQueue_->async(dispatch::bindWeak(
                weak, [generation](CameraPipeline& pipeline) { pipeline.handleCameraEnded(generation); }));
        }
    };
    if (currentInput_) {
        currentInput_->stop();
    }
    if (!input->start(std::move(callbacks), error)) {
        std::printf("Fehler beim Wechseln der Kamera: %s\n", error.c_str());
        std::fflush(stdout);
        // Put the previous camera back.
        if (currentInput_) {
            capture::CaptureDeviceConnection::Callbacks previous;
            const std::uint64_t restored = ++sessionGeneration_;
            previous.frame = [weak](const media::SampleBufferRef& sampleBuffer) {
                if (auto self = weak.lock()) {
                    self->deliverFrame(sampleBuffer);
                }
            };
            previous.ended = [weak, restored] {
                if (auto self = weak.lock()) {
                    self->sessionQueue_->async(dispatch::bindWeak(
                        weak, [restored](CameraPipeline& pipeline) { pipeline.handleCameraEnded(restored); }));
                }
            };
            currentInput_->start(std::move(previous), error);
        }
        return;
    }
    currentInput_ = std::move(input);
    currentDevice_ = device;
    reportStatus(localizedFormat("Camera switched to %@", {QString::fromStdString(device->localizedName())}));
}

void CameraPipeline::handleCameraEnded(std::uint64_t sessionGeneration)
{
    // The camera went away by itself (unplugged, or its process ended). It
    // stops delivering frames; the list changes; the model decides the rest.
    if (sessionGeneration != sessionGeneration_) {
        return;
    }
    devicesChanged();
}

void CameraPipeline::deliverFrame(const media::SampleBufferRef& sampleBuffer)
{
    // The video data output discards late frames: while one frame waits for
    // the video queue, newer ones are dropped.
    if (isFrameWaiting_->exchange(true)) {
        return;
    }
    videoProcessingQueue_->async([weak = weak_from_this(), waiting = isFrameWaiting_, sampleBuffer] {
        waiting->store(false);
        if (auto self = weak.lock()) {
            self->processFrame(*sampleBuffer);
        }
    });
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
