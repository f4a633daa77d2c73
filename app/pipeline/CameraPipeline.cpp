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
#include "pipeline/CaptureController.h"
#include "pipeline/VideoEffectsRenderer.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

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
    environment.capture = CaptureController::system();
    return environment;
}

std::shared_ptr<CameraPipeline> CameraPipeline::create(Environment environment)
{
    std::shared_ptr<CameraPipeline> pipeline(new CameraPipeline(std::move(environment)));
    // Notifications hold the pipeline weakly, so it must be shared first.
    pipeline->registerForDeviceNotifications();
    return pipeline;
}

CameraPipeline::CameraPipeline(Environment environment)
    : environment_(std::move(environment)), capture_(environment_.capture)
{
    // Session and output live in the capture controller; no input yet.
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
    if (capture_) {
        capture_->setHandlers({});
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
