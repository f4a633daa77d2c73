#pragma once

#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureVideoDataOutput.h"
#include "foundation/Mutex.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace orvello::capture {

// The one preset there is: the camera's largest size at 30 frames per
// second or more (else its largest size), at the camera's own rate.
enum class CaptureSessionPreset { High };

// Connects one camera input to one video data output and runs it.
//
// Changes made between beginConfiguration() and commitConfiguration() take
// effect together at the commit; outside a configuration block each change
// takes effect at once. While the session runs, a changed input or output
// takes effect by stopping the old camera stream and starting the new one
// (a camera switch). A camera that ends by itself (unplugged, its process
// gone) stops delivering frames; the session keeps running without frames
// until its input is replaced or it is stopped.
//
// Thread-safe: every call may come from any thread (the session queue, as
// a rule); calls are serialised by the session's lock, and startRunning()
// and stopRunning() wait for the camera to start or stop. Frames reach the
// output from the camera's capture thread.
class CaptureSession {
public:
    CaptureSession();
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    void beginConfiguration();
    void commitConfiguration();

    bool canSetSessionPreset(CaptureSessionPreset preset) const;
    void setSessionPreset(CaptureSessionPreset preset);
    CaptureSessionPreset sessionPreset() const;

    // One camera input at a time; an input already in a session (this one
    // or another) cannot be added.
    bool canAddInput(const CaptureDeviceInputRef& input) const;
    void addInput(const CaptureDeviceInputRef& input);
    void removeInput(const CaptureDeviceInputRef& input);
    std::vector<CaptureDeviceInputRef> inputs() const;

    // One video data output at a time.
    bool canAddOutput(const CaptureVideoDataOutputRef& output) const;
    void addOutput(const CaptureVideoDataOutputRef& output);
    void removeOutput(const CaptureVideoDataOutputRef& output);
    std::vector<CaptureVideoDataOutputRef> outputs() const;

    // Starts the camera streaming into the output. isRunning() tells
    // whether it did; a camera that cannot stream leaves the session
    // stopped (one log line with the reason).
    void startRunning();
    void stopRunning();
    bool isRunning() const;

    // Why the camera could not stream when the session last tried to start
    // it (at startRunning() or at a change while running, which then left
    // the session stopped); empty after a stream started.
    std::string lastStreamError() const;

    // Whether the camera that streams ended its stream by itself (unplugged,
    // its process gone) since the stream started: the session runs but no
    // frame will come until the input is replaced or the session restarted.
    bool hasStreamEnded() const;

private:
    // Brings the camera stream in line with the configuration.
    void applyLocked() REQUIRES(sessionLock_);

    mutable Mutex sessionLock_;
    int configurationDepth_ GUARDED_BY(sessionLock_) = 0;
    CaptureSessionPreset preset_ GUARDED_BY(sessionLock_) = CaptureSessionPreset::High;
    CaptureDeviceInputRef input_ GUARDED_BY(sessionLock_);
    CaptureVideoDataOutputRef output_ GUARDED_BY(sessionLock_);
    bool isRunning_ GUARDED_BY(sessionLock_) = false;
    std::string lastStreamError_ GUARDED_BY(sessionLock_);
    // What streams now: the input whose camera is started, into which output.
    CaptureDeviceInputRef streamingInput_ GUARDED_BY(sessionLock_);
    CaptureVideoDataOutputRef streamingOutput_ GUARDED_BY(sessionLock_);
    // Set by the streaming camera's end callback.
    std::shared_ptr<std::atomic<bool>> streamEnded_ GUARDED_BY(sessionLock_);
};

} // namespace orvello::capture
