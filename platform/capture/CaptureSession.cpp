/*
 * Keeps one camera stream in line with a wanted state: the running flag, the input and the output.
 * Public calls change that state under sessionLock_ and then call applyLocked(), which compares it
 * with what streams now and stops or starts the camera as needed. Input and output changes inside
 * a configuration block wait for the outermost commit. A separate process-wide list records which
 * inputs are taken; its lock is taken while sessionLock_ is held, so the order must stay session
 * first, list second.
 */
#include "capture/CaptureSession.h"

#include "capture/CaptureDeviceConnection.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"

#include <algorithm>
#include <atomic>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "CaptureSession");
    return logger;
}

// Inputs in some session, across all sessions: an input belongs to one.
struct SessionMembership {
    Mutex lock;
    // The pointers are only compared, never followed. A session holds a strong reference to its
    // input while it is listed, so a listed address cannot be reused by another input.
    std::vector<const CaptureDeviceInput*> inputs GUARDED_BY(lock);
};

SessionMembership& sessionMembership()
{
    static SessionMembership membership;
    return membership;
}

bool isInSomeSession(const CaptureDeviceInput* input)
{
    auto& membership = sessionMembership();
    MutexLock guard(membership.lock);
    return std::find(membership.inputs.begin(), membership.inputs.end(), input) !=
           membership.inputs.end();
}

void setInSession(const CaptureDeviceInput* input, bool isMember)
{
    auto& membership = sessionMembership();
    MutexLock guard(membership.lock);
    // Erasing first keeps an input from being listed twice.
    std::erase(membership.inputs, input);
    if (isMember) {
        membership.inputs.push_back(input);
    }
}

} // namespace

CaptureSession::CaptureSession() = default;

CaptureSession::~CaptureSession()
{
    MutexLock guard(sessionLock_);
    // With the running flag down, applyLocked() can only stop the stream. Only then is the input
    // released for use in another session.
    isRunning_ = false;
    configurationDepth_ = 0;
    applyLocked();
    if (input_) {
        setInSession(input_.get(), false);
    }
}

void CaptureSession::beginConfiguration()
{
    MutexLock guard(sessionLock_);
    ++configurationDepth_;
}

void CaptureSession::commitConfiguration()
{
    MutexLock guard(sessionLock_);
    if (configurationDepth_ == 0) {
        log().error("commitConfiguration without beginConfiguration");
        return;
    }
    // Blocks nest: with two begins, the first commit takes the depth from 2 to 1 and applies
    // nothing, the second reaches 0 and applies the changes.
    if (--configurationDepth_ == 0) {
        applyLocked();
    }
}

bool CaptureSession::canSetSessionPreset(CaptureSessionPreset preset) const
{
    return preset == CaptureSessionPreset::High;
}

void CaptureSession::setSessionPreset(CaptureSessionPreset preset)
{
    MutexLock guard(sessionLock_);
    preset_ = preset;
}

CaptureSessionPreset CaptureSession::sessionPreset() const
{
    MutexLock guard(sessionLock_);
    return preset_;
}

bool CaptureSession::canAddInput(const CaptureDeviceInputRef& input) const
{
    MutexLock guard(sessionLock_);
    return input && !input_ && !isInSomeSession(input.get());
}

void CaptureSession::addInput(const CaptureDeviceInputRef& input)
{
    MutexLock guard(sessionLock_);
    if (!input || input_ || isInSomeSession(input.get())) {
        log().error("addInput refused: the session has an input, or the input is in a session");
        return;
    }
    input_ = input;
    setInSession(input.get(), true);
    if (configurationDepth_ == 0) {
        applyLocked();
    }
}

void CaptureSession::removeInput(const CaptureDeviceInputRef& input)
{
    MutexLock guard(sessionLock_);
    // Removing an input that is not this session's does nothing, so it cannot free an input held
    // by another session.
    if (!input || input != input_) {
        return;
    }
    setInSession(input.get(), false);
    input_.reset();
    if (configurationDepth_ == 0) {
        applyLocked();
    }
}

std::vector<CaptureDeviceInputRef> CaptureSession::inputs() const
{
    MutexLock guard(sessionLock_);
    return input_ ? std::vector<CaptureDeviceInputRef>{input_}
                  : std::vector<CaptureDeviceInputRef>{};
}

bool CaptureSession::canAddOutput(const CaptureVideoDataOutputRef& output) const
{
    MutexLock guard(sessionLock_);
    return output && !output_;
}

void CaptureSession::addOutput(const CaptureVideoDataOutputRef& output)
{
    MutexLock guard(sessionLock_);
    if (!output || output_) {
        log().error("addOutput refused: the session has an output already");
        return;
    }
    output_ = output;
    if (configurationDepth_ == 0) {
        applyLocked();
    }
}

void CaptureSession::removeOutput(const CaptureVideoDataOutputRef& output)
{
    MutexLock guard(sessionLock_);
    if (!output || output != output_) {
        return;
    }
    output_.reset();
    if (configurationDepth_ == 0) {
        applyLocked();
    }
}

std::vector<CaptureVideoDataOutputRef> CaptureSession::outputs() const
{
    MutexLock guard(sessionLock_);
    return output_ ? std::vector<CaptureVideoDataOutputRef>{output_}
                   : std::vector<CaptureVideoDataOutputRef>{};
}

void CaptureSession::startRunning()
{
    MutexLock guard(sessionLock_);
    if (isRunning_) {
        return;
    }
    // Set before applying, because applyLocked() clears it again if the camera fails to start.
    // With no input or output yet it stays set, and the stream starts once both are there.
    isRunning_ = true;
    applyLocked();
}

void CaptureSession::stopRunning()
{
    MutexLock guard(sessionLock_);
    isRunning_ = false;
    applyLocked();
}

bool CaptureSession::isRunning() const
{
    MutexLock guard(sessionLock_);
    return isRunning_;
}

std::string CaptureSession::lastStreamError() const
{
    MutexLock guard(sessionLock_);
    return lastStreamError_;
}

bool CaptureSession::hasStreamEnded() const
{
    MutexLock guard(sessionLock_);
    // streamingInput_ is tested first because streamEnded_ keeps the flag of the last stream after
    // that stream was stopped.
    return streamingInput_ && streamEnded_ && streamEnded_->load();
}

void CaptureSession::applyLocked()
{
    const bool wantsStream = isRunning_ && input_ && output_;
    // Switching from camera A to B in one block ends here with A streaming and B wanted: A is
    // stopped, then B started below. If the same input was removed and added back, nothing differs
    // and the stream runs on undisturbed.
    if (streamingInput_ &&
        (!wantsStream || streamingInput_ != input_ || streamingOutput_ != output_)) {
        streamingInput_->connection().stop();
        streamingInput_.reset();
        streamingOutput_.reset();
    }
    if (!wantsStream || streamingInput_) {
        return;
    }
    // The callbacks hold the output weakly: a frame that arrives while the
    // stream stops finds no output and is dropped.
    std::weak_ptr<CaptureVideoDataOutput> weakOutput = output_;
    const std::string name = input_->device()->localizedName();
    CaptureDeviceConnection::Callbacks callbacks;
    callbacks.frame = [weakOutput](const media::SampleBufferRef& sampleBuffer) {
        if (const auto output = weakOutput.lock()) {
            output->deliver(sampleBuffer);
        }
    };
    // Each start gets its own flag, so a late end from the previous camera cannot mark the new
    // stream as ended. The callback shares the flag and does not take sessionLock_, which is held
    // here while the camera is started or stopped; waiting for it there could deadlock.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    callbacks.ended = [name, ended] {
        ended->store(true);
        log().info("The camera \u201c%s\u201d stopped delivering frames", name.c_str());
    };
    const Result<void> started = input_->connection().start(std::move(callbacks));
    if (!started) {
        const std::string& error = started.error().message;
        log().error("The session does not run: %s", error.c_str());
        // After a failed start, later changes to the input or output do not try again;
        // startRunning() has to be called.
        isRunning_ = false;
        lastStreamError_ = error;
        return;
    }
    lastStreamError_.clear();
    // Recorded only after a successful start, so these two fields never name a stream that failed
    // to start.
    streamingInput_ = input_;
    streamingOutput_ = output_;
    streamEnded_ = std::move(ended);
}

} // namespace orvello::capture
