#include "pipeline/CaptureControl.h"

#include "capture/CaptureDevice.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "media/HostClock.h"
#include "qtfoundation/Localization.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>

namespace orvello {

namespace {

// How often the camera watch looks, how long a running camera may send
// nothing before it counts as lost, and how often a lost camera is opened
// again.
constexpr auto kCameraWatchInterval = std::chrono::milliseconds(250);
// Both limits are in nanoseconds, like hostNow(). With a look every 250 ms, a loss is noticed
// roughly 1.5 to 1.75 s after the last frame ended.
constexpr std::int64_t kCameraSilenceLimit = 1'500'000'000;
constexpr std::int64_t kReopenInterval = 1'000'000'000;

// Signed on purpose: the video queue may stamp a frame just after the watch read the clock, and
// the difference is then slightly negative, not a huge unsigned number that would look like
// silence.
std::int64_t hostNow()
{
    return static_cast<std::int64_t>(media::HostClock::nowNanoseconds());
}

// Allocated once and never destroyed, so logging still works while other static objects are torn
// down at exit.
const Logger& logger()
{
    static const Logger& instance =
        *new Logger(std::string(CommonConfig::appBundleId), "CaptureControl");
    return instance;
}

const char* stateName(CaptureControl::State state)
{
    using State = CaptureControl::State;
    switch (state) {
    case State::idle:
        return "idle";
    case State::awaitingPermission:
        return "awaitingPermission";
    case State::starting:
        return "starting";
    case State::running:
        return "running";
    case State::cameraLost:
        return "cameraLost";
    }
    return "?";
}

// Staying in the same state is allowed for idle alone, which lets a stop run when nothing was
// started; running to running, for example, is refused.
bool isAllowedTransition(CaptureControl::State from, CaptureControl::State to)
{
    using State = CaptureControl::State;
    if (to == State::idle) {
        return true; // every state may stop
    }
    switch (from) {
    case State::idle:
        return to == State::awaitingPermission || to == State::starting;
    case State::awaitingPermission:
        return to == State::starting;
    case State::starting:
        return to == State::running;
    case State::running:
        return to == State::cameraLost;
    case State::cameraLost:
        return to == State::running;
    }
    return false;
}

} // namespace

// The raw control pointer is used only after the owner was locked, which is enough because the
// owner owns this object. The lock lasts for the whole call, so the owner cannot vanish halfway
// through. owner_ is copied when the block is made: a block made before attach() would never run
// its function.
template <typename Function> auto CaptureControl::weakly(Function function)
{
    return [owner = owner_, control = this, function = std::move(function)]() {
        if (const auto alive = owner.lock()) {
            function(*control);
        }
    };
}

// Opens no camera; it only creates an empty session and its output. The client and the discovery
// are borrowed and must outlive this object.
CaptureControl::CaptureControl(Client& client, const capture::CaptureDeviceDiscovery* discovery,
                               std::shared_ptr<CameraAuthorization> authorization,
                               const std::shared_ptr<dispatch::SerialQueue>& sessionQueue,
                               const std::shared_ptr<dispatch::SerialQueue>& videoProcessingQueue)
    : client_(client), discovery_(discovery), authorization_(std::move(authorization)),
      sessionQueue_(sessionQueue), videoProcessingQueue_(videoProcessingQueue)
{
    captureSession_ = std::make_unique<capture::CaptureSession>();
    videoOutput_ = capture::CaptureVideoDataOutput::create();
    currentInput_.reset();
}

// Defined here because the header only forward-declares TimerSource, and destroying the unique_ptr
// needs the complete type.
CaptureControl::~CaptureControl() = default;

void CaptureControl::attach(
    std::weak_ptr<const void> owner,
    std::weak_ptr<capture::CaptureVideoDataOutputSampleBufferDelegate> frameReceiver)
{
    owner_ = std::move(owner);
    frameReceiver_ = std::move(frameReceiver);
}

void CaptureControl::setState(State state)
{
    // In builds without assertions a refused transition is logged, the state stays as it was and
    // the caller carries on, so callers check the state first.
    if (!isAllowedTransition(state_, state)) {
        logger().error("capture state %s cannot become %s", stateName(state_), stateName(state));
        assert(false && "capture state transition not allowed");
        return;
    }
    if (state != state_) {
        logger().debug("capture state %s -> %s", stateName(state_), stateName(state));
    }
    state_ = state;
}

std::optional<QString> CaptureControl::selectedDeviceID() const
{
    // Returns a copy made under the lock, so a caller on another thread never holds a reference to
    // a value the session queue is replacing.
    MutexLock lock(selectedDeviceLock_);
    return selectedDeviceID_;
}

void CaptureControl::setSelectedDeviceID(std::optional<QString> uniqueID)
{
    MutexLock lock(selectedDeviceLock_);
    selectedDeviceID_ = std::move(uniqueID);
}

void CaptureControl::assertOnSessionQueue([[maybe_unused]] CallSite where) const
{
    if constexpr (kThreadChecksEnabled) {
        // With the queue already gone there is nothing to compare against, so the check is
        // skipped.
        if (const auto queue = sessionQueue_.lock()) {
            dispatch::assertOnQueue(*queue, where);
        }
    }
}

// MARK: Camera discovery

std::vector<VideoDeviceInfo> CaptureControl::discoverCameras() const
{
    using capture::CaptureDeviceType;
    // Without a discovery the list is empty, so configureSession() finds no device and the start
    // fails with a status text.
    if (!discovery_) {
        return {};
    }
    const auto& discovery = *discovery_;
    // The discovery session for built-in and external cameras first, then
    // whatever the older enumeration adds, in its order.
    auto devices = discovery.discoverySession(
        {CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External},
        capture::MediaType::Video, capture::CaptureDevicePosition::Unspecified);
    // Merges by unique ID and keeps the order: A, B from the session and B, C from the enumeration
    // give A, B, C. The order matters, since configureSession() falls back to the first entry.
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
        // The text of a UUID may be written in either letter case, so the comparison ignores it.
        if (id.compare(ownCamera, Qt::CaseInsensitive) == 0) {
            continue;
        }
        cameras.push_back({id, QString::fromStdString(device->localizedName())});
    }
    return cameras;
}

// MARK: Requests (session queue)

void CaptureControl::handleStartRequest()
{
    assertOnSessionQueue();
    // A repeated start changes nothing, whether the prompt is open, the camera runs or it is lost
    // and being watched.
    if (state_ != State::idle) {
        return;
    }
    // Without an authorization object, access counts as granted.
    const auto status =
        authorization_ ? authorization_->status() : CameraAuthorizationStatus::authorized;
    switch (status) {
    case CameraAuthorizationStatus::notDetermined: {
        setState(State::awaitingPermission);
        // The answer may come on any thread. Like a device notification, it
        // only posts to the session queue and never holds the pipeline, so
        // the pipeline is never destroyed on the answering thread.
        authorization_->requestAccess([weakQueue = sessionQueue_, owner = owner_, control = this,
                                       stopsAtPrompt = stopCount_](bool isGranted) {
            const auto queue = weakQueue.lock();
            if (!queue) {
                return;
            }
            queue->async([owner, control, isGranted, stopsAtPrompt] {
                if (const auto alive = owner.lock()) {
                    control->answerPermission(isGranted, stopsAtPrompt);
                }
            });
        });
        return;
    }
    case CameraAuthorizationStatus::authorized:
        setState(State::starting);
        startSession();
        return;
    case CameraAuthorizationStatus::restricted:
    case CameraAuthorizationStatus::denied:
        // The state stays idle, so a later start request asks for the status afresh and can
        // succeed once access was given.
        client_.reportStatus(
            localized("Camera access is not available. Please add your user to the video "
                      "group or allow it in your desktop's privacy settings."));
        return;
    }
}

// The count catches what the state alone cannot. Say a prompt opens at count 3, a stop raises it
// to 4 and a new start opens a second prompt: the state is awaitingPermission again, but the first
// answer still carries 3 and is dropped.
void CaptureControl::answerPermission(bool isGranted, std::uint64_t stopsAtPrompt)
{
    // A stop that came in meanwhile wins over the answer.
    if (state_ != State::awaitingPermission || stopCount_ != stopsAtPrompt) {
        return;
    }
    if (isGranted) {
        setState(State::starting);
        startSession();
    } else {
        // No stopSession() here: the session was not configured for this request, so there is
        // nothing to take down.
        setState(State::idle);
        client_.reportStatus(localized("Camera access was denied."));
    }
}

void CaptureControl::handleStopRequest()
{
    assertOnSessionQueue();
    stopSession();
    client_.reportStatus(localized("Camera stopped"));
}

void CaptureControl::handleSelectCamera(const QString& uniqueID)
{
    assertOnSessionQueue();
    if (captureSession_->isRunning()) {
        // Stores it, or the camera that goes on when the switch fails.
        switchCamera(uniqueID);
    } else {
        setSelectedDeviceID(uniqueID);
    }
}

void CaptureControl::handleDevicesChanged()
{
    assertOnSessionQueue();
    // A camera that went is let go, and one that came back is picked up, at
    // once rather than at the watch's next look.
    if (state_ == State::running || state_ == State::cameraLost) {
        watchCamera();
    }
}

void CaptureControl::releaseCameraWatch()
{
    // No queue check, because the owner's destructor calls this. Without a timer, watchCamera()
    // returns early, so a late call does no work.
    cameraWatch_.reset();
}

void CaptureControl::stopRunning()
{
    // Stops the session alone: the state is untouched and the client is told nothing, unlike in
    // stopSession().
    captureSession_->stopRunning();
}

// MARK: Session (session queue)

void CaptureControl::startSession()
{
    assertOnSessionQueue();
    if (state_ != State::starting) {
        return;
    }
    if (!configureSession()) {
        stopSession();
        client_.reportStatus(localized("No usable camera available."));
        return;
    }
    if (const auto videoQueue = videoProcessingQueue_.lock()) {
        // Must finish before startRunning(), or the first frames would meet a closed path. The
        // session queue waits here, so the video queue must never wait for the session queue: the
        // two would block each other.
        videoQueue->sync([this] { client_.openFramePath(); });
    }
    captureSession_->startRunning();
    // Success is read from the session itself, since a camera can be configured and still fail to
    // stream.
    if (captureSession_->isRunning()) {
        setState(State::running);
        client_.reportCaptureActive(true);
        client_.reportStatus(localized("Camera running"));
        startCameraWatch();
    } else {
        // The frame path is already open at this point; stopSession() closes it again and removes
        // the input.
        stopSession();
        client_.reportStatus(localized("Could not start the camera."));
    }
}

// Used for the first start and for the watch's reopening, so it copes with an input left from
// before. Every return follows a commit, which keeps begin and commit paired. True means that the
// input was added and the output is in the session; starting the stream is left to the caller.
bool CaptureControl::configureSession()
{
    assertOnSessionQueue();
    captureSession_->beginConfiguration();
    captureSession_->setSessionPreset(capture::CaptureSessionPreset::High);

    auto cameras = discoverCameras();
    client_.reportCameras(cameras);

    const auto findDevice = [this](const QString& id) -> capture::CaptureDeviceRef {
        return discovery_ ? discovery_->deviceWithUniqueID(id.toStdString()) : nullptr;
    };
    capture::CaptureDeviceRef device;
    const auto wanted = selectedDeviceID();
    // The wanted camera must be in the filtered list, so this system's own virtual camera is not
    // used even if its ID was recorded. If B is wanted and the list holds A and C, A is taken.
    if (wanted && std::any_of(cameras.begin(), cameras.end(),
                              [&](const auto& camera) { return camera.id == *wanted; })) {
        device = findDevice(*wanted);
    }
    // Also covers a wanted camera that was listed but could no longer be looked up.
    if (!device && !cameras.empty()) {
        device = findDevice(cameras.front().id);
    }
    if (!device) {
        std::printf("Keine Kamera gefunden\n");
        std::fflush(stdout);
        captureSession_->commitConfiguration();
        return false;
    }
    // Replaces the wish with the camera actually chosen, since watchCamera() checks this ID
    // against the list to decide whether the camera in use is still there.
    setSelectedDeviceID(QString::fromStdString(device->uniqueID()));

    // Applies when the watch reopens a camera; after a stop, currentInput_ is already empty.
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
    videoOutput_->setSampleBufferDelegate(frameReceiver_, videoProcessingQueue_.lock());
    // The output is created once and stopSession() removes inputs only, so on a later start it is
    // normally still in the session and must not be added twice.
    const auto outputs = captureSession_->outputs();
    if (std::find(outputs.begin(), outputs.end(), videoOutput_) == outputs.end() &&
        captureSession_->canAddOutput(videoOutput_)) {
        captureSession_->addOutput(videoOutput_);
    }
    captureSession_->commitConfiguration();
    // Fetched again because the earlier copy dates from before the output was added.
    const auto configured = captureSession_->outputs();
    return std::find(configured.begin(), configured.end(), videoOutput_) != configured.end();
}

// The order matters. The watch ends before the session stops, so the silence that follows is not
// taken for a lost camera. The frame path closes after the session stopped, and the synchronous
// call also waits for a frame still being processed. Works from any state, including idle, and
// reports capture inactive each time.
void CaptureControl::stopSession()
{
    assertOnSessionQueue();
    setState(State::idle);
    // Makes the answer to any prompt still open stale.
    ++stopCount_;
    stopCameraWatch();
    captureSession_->stopRunning();
    if (const auto videoQueue = videoProcessingQueue_.lock()) {
        videoQueue->sync([this] { client_.closeFramePath(); });
    }
    captureSession_->beginConfiguration();
    for (const auto& input : captureSession_->inputs()) {
        captureSession_->removeInput(input);
    }
    currentInput_.reset();
    captureSession_->commitConfiguration();
    client_.reportCaptureActive(false);
}

void CaptureControl::switchCamera(const QString& uniqueID)
{
    assertOnSessionQueue();
    const capture::CaptureDeviceInputRef previousInput = currentInput_;
    // The camera that goes on when the switch fails: the one in the session,
    // or, while the camera in use is away, the one the watch waits for.
    const std::optional<QString> previousID =
        previousInput
            ? std::optional<QString>(QString::fromStdString(previousInput->device()->uniqueID()))
            : selectedDeviceID();
    setSelectedDeviceID(uniqueID);
    const auto failed = [&](const QString& message) {
        setSelectedDeviceID(previousID);
        client_.reportCameraSwitchFailed(message);
    };
    auto device = discovery_ ? discovery_->deviceWithUniqueID(uniqueID.toStdString()) : nullptr;
    if (!device) {
        failed(localized("The chosen camera is not connected."));
        return;
    }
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
        // The previous camera goes back into the session and streams again;
        // without one (it is away) the session runs on without a camera.
        captureSession_->beginConfiguration();
        captureSession_->removeInput(created.input);
        if (previousInput) {
            captureSession_->addInput(previousInput);
        }
        captureSession_->commitConfiguration();
        captureSession_->startRunning();
        if (!captureSession_->isRunning()) {
            stopSession();
            client_.reportStatus(localized("Could not start the camera."));
            return;
        }
    }
    if (isSwitched) {
        currentInput_ = created.input;
        client_.reportStatus(localizedFormat("Camera switched to %@",
                                             {QString::fromStdString(device->localizedName())}));
        return;
    }
    // The pipeline goes on with the camera it had.
    failed(localizedFormat("Could not switch to %@",
                           {QString::fromStdString(device->localizedName())}));
}

// MARK: Frames (video processing queue)

void CaptureControl::frameBegan()
{
    // A frame in progress, however slow, means the camera is delivering:
    // the watch counts silence from the end of the last frame.
    isFrameInProgress_.store(true);
    lastFrameAt_.store(hostNow());
}

void CaptureControl::frameEnded()
{
    // The time is stored before the flag is cleared, and the watch reads them the other way round.
    // Reversed, the watch could see no frame in progress next to the time the frame began, and a
    // frame that took 2 s would pass for silence.
    lastFrameAt_.store(hostNow());
    isFrameInProgress_.store(false);
}

// MARK: Camera watch (session queue)

void CaptureControl::startCameraWatch()
{
    // Gives the camera the full silence limit to deliver its first frame; an old time stamp would
    // have it declared lost at the first tick.
    lastFrameAt_.store(hostNow());
    if (cameraWatch_) {
        return;
    }
    const auto queue = sessionQueue_.lock();
    if (!queue) {
        return;
    }
    cameraWatch_ = std::make_unique<dispatch::TimerSource>(*queue);
    cameraWatch_->schedule(kCameraWatchInterval, kCameraWatchInterval, kCameraWatchInterval / 4);
    // The handler holds the owner weakly; a strong hold would form a cycle, as the owner owns this
    // object and with it the timer.
    cameraWatch_->setEventHandler(weakly([](CaptureControl& self) { self.watchCamera(); }));
    cameraWatch_->resume();
}

void CaptureControl::stopCameraWatch()
{
    // May be called without a watch, as when a start fails before the timer exists.
    if (cameraWatch_) {
        cameraWatch_->cancel();
        cameraWatch_.reset();
    }
}

void CaptureControl::watchCamera()
{
    assertOnSessionQueue();
    if ((state_ != State::running && state_ != State::cameraLost) || !cameraWatch_) {
        return;
    }
    const std::int64_t now = hostNow();
    const bool isSilent =
        !isFrameInProgress_.load() && now - lastFrameAt_.load() >= kCameraSilenceLimit;
    const bool hasEnded = currentInput_ && captureSession_->hasStreamEnded();
    if (state_ == State::running) {
        // A stream that ended sends nothing more: no need to wait for the
        // silence.
        if (!isSilent && !hasEnded) {
            return;
        }
        // The status must not claim a camera while no frame comes.
        setState(State::cameraLost);
        lastReopenAt_ = 0;
        client_.reportCaptureActive(false);
        client_.reportStatus(localized("No usable camera available."));
    } else if (currentInput_ && !hasEnded && !isSilent) {
        // Frames flow again: a stopped camera went on, or it was opened
        // again.
        setState(State::running);
        client_.reportCaptureActive(true);
        client_.reportStatus(localized("Camera running"));
        return;
    }
    // A camera whose stream ended is let go at once.
    if (hasEnded) {
        releaseLostInput();
    }
    // Only the camera in use is opened again, by its unique identifier,
    // whatever node it has now; the user's choice stands meanwhile.
    const auto inUse = selectedDeviceID();
    if (!inUse) {
        return;
    }
    const auto cameras = discoverCameras();
    const bool isListed = std::any_of(cameras.begin(), cameras.end(),
                                      [&](const auto& camera) { return camera.id == *inUse; });
    if (!isListed) {
        // Gone: its input would only hold a node that no longer streams.
        if (currentInput_) {
            releaseLostInput();
        }
        return;
    }
    // A camera that only pauses keeps its stream. One that is back is
    // opened again, at most once a second.
    if (currentInput_ || now - lastReopenAt_ < kReopenInterval) {
        return;
    }
    lastReopenAt_ = now;
    reopenCamera(*inUse);
    // Running is reported once its frames arrive.
}

void CaptureControl::releaseLostInput()
{
    assertOnSessionQueue();
    if (!currentInput_) {
        return;
    }
    captureSession_->beginConfiguration();
    captureSession_->removeInput(currentInput_);
    captureSession_->commitConfiguration();
    // The session held the only other reference: the camera is closed here.
    currentInput_.reset();
    // Frames the camera sent before it ended have been processed once the
    // video queue has run what it holds; from now on only a frame of a
    // camera opened again counts.
    if (const auto videoQueue = videoProcessingQueue_.lock()) {
        videoQueue->sync([] {});
    }
    lastFrameAt_.store(0);
}

void CaptureControl::reopenCamera(const QString& uniqueID)
{
    assertOnSessionQueue();
    const auto device = discovery_ ? discovery_->deviceWithUniqueID(uniqueID.toStdString())
                                   : capture::CaptureDeviceRef();
    if (!device) {
        return;
    }
    auto created = capture::CaptureDeviceInput::create(device);
    if (!created.input) {
        logger().info("The camera cannot be opened again yet: %s",
                      created.errorDescription.c_str());
        return;
    }
    if (!captureSession_->canAddInput(created.input)) {
        return;
    }
    // The session runs: adding the input starts the camera's stream.
    captureSession_->addInput(created.input);
    if (!captureSession_->isRunning()) {
        // It opened but cannot stream yet; the session runs on without a
        // camera and the watch tries again.
        logger().info("The camera cannot stream again yet: %s",
                      captureSession_->lastStreamError().c_str());
        captureSession_->removeInput(created.input);
        captureSession_->startRunning();
        return;
    }
    currentInput_ = created.input;
}

} // namespace orvello
