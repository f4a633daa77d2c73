#include "pipeline/CameraPipeline.h"

#include "capture/V4L2HotplugMonitor.h"
#include "cmio/client/HardwareCalls.h"
#include "dispatch/MainQueue.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Weak.h"
#include "foundation/Bundle.h"
#include "foundation/Mutex.h"
#include "pipeline/FrameRenderer.h"
#include "pipeline/SinkLink.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"

#include <string>
#include <utility>

namespace orvello {

CameraPipeline::Environment CameraPipeline::defaultEnvironment()
{
    Environment environment;
    environment.cameraDevices = cmio::HardwareCalls::system();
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
    // Posted blocks and notifications hold the pipeline weakly, so it must be
    // shared first.
    pipeline->captureControl_->attach(
        pipeline, std::weak_ptr<capture::CaptureVideoDataOutputSampleBufferDelegate>(pipeline));
    pipeline->registerForDeviceNotifications();
    return pipeline;
}

CameraPipeline::CameraPipeline(Environment environment) : environment_(std::move(environment))
{
    sessionQueue_ = std::make_shared<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".sessionQueue",
        dispatch::QualityOfService::Default);
    videoProcessingQueue_ = std::make_shared<dispatch::SerialQueue>(
        std::string(CommonConfig::identifierPrefix) + ".videoQueue",
        dispatch::QualityOfService::UserInteractive);
    captureControl_ = std::make_unique<CaptureControl>(
        static_cast<CaptureControl::Client&>(*this), environment_.discovery,
        environment_.authorization, sessionQueue_, videoProcessingQueue_);
    acceptsFrames_ = false;
    frameRenderer_ = std::make_unique<FrameRenderer>(environment_.modelDirectory);
    sinkLink_ = std::make_unique<SinkLink>(environment_.cameraDevices, [this] {
        reportStatus(localized("Connected to virtual camera"));
    });
}

CameraPipeline::~CameraPipeline()
{
    if (deviceNotifications_) {
        deviceNotifications_->removeObserver(deviceObserver_);
        deviceNotifications_.reset();
    }
    // Let queued work finish before the members it uses go away.
    captureControl_->releaseCameraWatch();
    sessionQueue_.reset();
    captureControl_->stopRunning();
    videoProcessingQueue_.reset();
}

void CameraPipeline::setDelegate(std::weak_ptr<CameraPipelineDelegate> delegate)
{
    MutexLock lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CameraPipelineDelegate> CameraPipeline::delegate() const
{
    MutexLock lock(delegateLock_);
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
    frameRenderer_->faceTracker().setSmoothingFactor(smoothingFactor);
}

void CameraPipeline::setHeadPosition(HeadPosition headPosition)
{
    frameRenderer_->faceTracker().setHeadPosition(headPosition);
}

void CameraPipeline::setCurrentEffects(const VideoEffects& effects)
{
    MutexLock lock(effectsLock_);
    currentEffects_ = effects;
}

std::optional<QString> CameraPipeline::selectedDeviceID() const
{
    return captureControl_->selectedDeviceID();
}

std::vector<VideoDeviceInfo> CameraPipeline::discoverCameras() const
{
    return captureControl_->discoverCameras();
}

SmoothFaceTracker& CameraPipeline::faceTrackerForTesting()
{
    return frameRenderer_->faceTracker();
}

std::int64_t CameraPipeline::reconnectFrameCounterForTesting() const
{
    return sinkLink_->reconnectFrameCounterForTesting();
}

std::int64_t CameraPipeline::failedSendCounterForTesting() const
{
    return sinkLink_->failedSendCounterForTesting();
}

bool CameraPipeline::isSinkConnectedForTesting() const
{
    return sinkLink_->isConnected();
}

// MARK: Frame path (video processing queue)

void CameraPipeline::openFramePath()
{
    dispatch::assertOnQueue(*videoProcessingQueue_);
    acceptsFrames_ = true;
    frameRenderer_->beginCapture();
    sinkLink_->open();
}

void CameraPipeline::closeFramePath()
{
    dispatch::assertOnQueue(*videoProcessingQueue_);
    acceptsFrames_ = false;
    sinkLink_->close();
    frameRenderer_->endCapture();
}

void CameraPipeline::captureOutputDidOutputSampleBuffer(capture::CaptureVideoDataOutput&,
                                                        const media::SampleBufferRef& sampleBuffer)
{
    dispatch::assertOnQueue(*videoProcessingQueue_);
    // The output calls on the video processing queue, at most one frame
    // waiting: late frames were discarded before they got here.
    captureControl_->frameBegan();
    if (sampleBuffer) {
        processFrame(*sampleBuffer);
    }
    captureControl_->frameEnded();
}

void CameraPipeline::processFrame(const media::SampleBuffer& sampleBuffer)
{
    dispatch::assertOnQueue(*videoProcessingQueue_);
    if (!acceptsFrames_) {
        return;
    }
    const media::PixelBufferRef& frame = sampleBuffer.imageBuffer();
    if (!frame) {
        return;
    }

    FrameRenderer::Settings settings;
    {
        MutexLock lock(effectsLock_);
        settings.effects = currentEffects_;
    }
    settings.isFaceTrackingEnabled = isFaceTrackingEnabled_.load();
    settings.zoomFactor = zoomFactor_.load();

    std::optional<FrameRenderer::Output> output = frameRenderer_->render(frame, settings);
    if (!output) {
        return;
    }
    sinkLink_->deliver(output->frame);

    // The preview is the output frame itself: the buffer is complete and is
    // never written again until every holder has let go of it and it returns
    // to the pool, so the bitmap shares its pixels instead of copying 8 MB.
    // The delivery carries copies of everything else it reports.
    const media::PixelBufferRef& buffer = output->frame;
    std::shared_ptr<const std::uint8_t[]> pixels(buffer, buffer->baseAddress());
    PreviewImage preview(buffer->width(), buffer->height(), buffer->bytesPerRow(),
                         std::move(pixels));
    dispatch::mainQueue().async(dispatch::bindWeak(
        weak_from_this(), [preview = std::move(preview), faceBox = output->faceBox,
                           crop = output->crop](CameraPipeline& self) {
            if (auto receiver = self.delegate()) {
                receiver->didOutputFrame(preview, faceBox, crop);
            }
        }));
}

// MARK: Camera list

void CameraPipeline::devicesChanged()
{
    reportCameras(discoverCameras());
}

void CameraPipeline::reportCameras(std::vector<VideoDeviceInfo> cameras)
{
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
                        self.captureControl_->handleDevicesChanged();
                    }));
                }
            });
    }
}

// MARK: Capture control (session queue)

void CameraPipeline::startCapture()
{
    sessionQueue_->async(dispatch::bindWeak(weak_from_this(), [](CameraPipeline& self) {
        self.captureControl_->handleStartRequest();
    }));
}

void CameraPipeline::stopCapture()
{
    sessionQueue_->async(dispatch::bindWeak(
        weak_from_this(), [](CameraPipeline& self) { self.captureControl_->handleStopRequest(); }));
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
        self.captureControl_->handleSelectCamera(uniqueID);
    }));
}

void CameraPipeline::reportStatus(const QString& message)
{
    if (auto receiver = delegate()) {
        receiver->didUpdateStatus(message);
    }
}

void CameraPipeline::reportCameraSwitchFailed(const QString& message)
{
    if (auto receiver = delegate()) {
        receiver->didFailCameraSwitch(message);
    }
}

void CameraPipeline::reportCaptureActive(bool isActive)
{
    if (auto receiver = delegate()) {
        receiver->didChangeCaptureActive(isActive);
    }
}

} // namespace orvello
