#pragma once

#include "dispatch/DispatchQueue.h"
#include "foundation/FourCharCode.h"
#include "foundation/Mutex.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"

#include <cstdint>
#include <memory>

namespace orvello::capture {

class CaptureVideoDataOutput;

// Receives the frames of a video data output, on the output's callback
// queue.
class CaptureVideoDataOutputSampleBufferDelegate {
public:
    virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;

    // One frame: a 32-bit BGRA pixel buffer, timed on the host clock.
    virtual void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput& output,
                                                    const media::SampleBufferRef& sampleBuffer) = 0;
};

// The video settings of an output: the pixel format frames are delivered
// in. 32-bit BGRA is the only one.
struct VideoSettings {
    FourCharCode pixelFormat = media::kPixelFormat32BGRA;
};

class CaptureVideoDataOutput;
using CaptureVideoDataOutputRef = std::shared_ptr<CaptureVideoDataOutput>;

// Delivers the session's frames to a delegate on a queue. Frames are 32-bit
// BGRA at the camera's own size. With late frames
// discarded (the default) at most one frame waits for the delegate: a frame
// that arrives while one is waiting replaces it, so a slow delegate always
// gets the newest frame and never a backlog. Without, up to
// kMaximumWaitingFrames wait and later ones are dropped.
//
// Thread-safe: configured from any thread, fed from the capture thread. The
// delegate is held weakly (a frame for a delegate that has gone is dropped);
// the queue strongly.
class CaptureVideoDataOutput : public std::enable_shared_from_this<CaptureVideoDataOutput> {
public:
    static constexpr int kMaximumWaitingFrames = 8;

    static CaptureVideoDataOutputRef create();

    void setAlwaysDiscardsLateVideoFrames(bool discards);
    bool alwaysDiscardsLateVideoFrames() const;

    // False (settings unchanged, one log line) for a pixel format other
    // than 32-bit BGRA.
    bool setVideoSettings(const VideoSettings& settings);
    VideoSettings videoSettings() const;

    void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                                 std::shared_ptr<dispatch::DispatchQueue> queue);

    // Frames discarded so far (late, or for want of a delegate).
    std::uint64_t droppedFrameCount() const;

    // For the session: hands one frame over. Never blocks.
    void deliver(const media::SampleBufferRef& sampleBuffer);

private:
    CaptureVideoDataOutput() = default;
    void drain();

    mutable Mutex lock_;
    bool discardsLateFrames_ GUARDED_BY(lock_) = true;
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate_ GUARDED_BY(lock_);
    std::shared_ptr<dispatch::DispatchQueue> queue_ GUARDED_BY(lock_);
    media::SampleBufferRef waitingFrame_ GUARDED_BY(lock_);
    bool isDrainScheduled_ GUARDED_BY(lock_) = false;
    int waitingCount_ GUARDED_BY(lock_) = 0;
    std::uint64_t droppedFrames_ GUARDED_BY(lock_) = 0;
};

} // namespace orvello::capture
