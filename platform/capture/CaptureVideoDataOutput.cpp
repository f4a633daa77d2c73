/*
 * Hands frames from the capture thread to a delegate on its queue without letting them pile up.
 * deliver() decides under the lock whether a frame waits, replaces another or is dropped, and
 * schedules work on the queue after releasing it. In discarding mode the frame sits in a single
 * slot that drain() empties; otherwise each queued block carries its own frame and a counter
 * limits them.
 */
#include "capture/CaptureVideoDataOutput.h"

#include "foundation/Log.h"
#include "foundation/Mutex.h"

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "VideoDataOutput");
    return logger;
}

} // namespace

CaptureVideoDataOutputRef CaptureVideoDataOutput::create()
{
    return CaptureVideoDataOutputRef(new CaptureVideoDataOutput());
}

void CaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discards)
{
    MutexLock guard(lock_);
    discardsLateFrames_ = discards;
}

bool CaptureVideoDataOutput::alwaysDiscardsLateVideoFrames() const
{
    MutexLock guard(lock_);
    return discardsLateFrames_;
}

bool CaptureVideoDataOutput::setVideoSettings(const VideoSettings& settings)
{
    if (settings.pixelFormat != media::kPixelFormat32BGRA) {
        log().error("Video settings with pixel format '%s' refused: frames are delivered as 'BGRA'",
                    fourCharCodeToString(settings.pixelFormat).c_str());
        return false;
    }
    return true;
}

VideoSettings CaptureVideoDataOutput::videoSettings() const
{
    // Nothing is stored: setVideoSettings() accepts only the default format, so the default
    // settings are always the current ones.
    return {};
}

void CaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
    std::shared_ptr<dispatch::DispatchQueue> queue)
{
    MutexLock guard(lock_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

std::uint64_t CaptureVideoDataOutput::droppedFrameCount() const
{
    MutexLock guard(lock_);
    return droppedFrames_;
}

void CaptureVideoDataOutput::deliver(const media::SampleBufferRef& sampleBuffer)
{
    std::shared_ptr<dispatch::DispatchQueue> queue;
    bool drainsWaitingFrame = false;
    {
        MutexLock guard(lock_);
        // Without a queue or a live delegate the frame is counted as dropped and nothing is
        // scheduled.
        if (!queue_ || delegate_.expired()) {
            ++droppedFrames_;
            return;
        }
        if (discardsLateFrames_) {
            if (waitingFrame_) {
                // The waiting frame is late: the new one takes its place.
                ++droppedFrames_;
            }
            waitingFrame_ = sampleBuffer;
            // One scheduled drain serves all frames that arrive before it runs. If A, B and C come
            // in that time, B replaces A and C replaces B: two drops, one drain, and the delegate
            // gets C.
            if (!isDrainScheduled_) {
                isDrainScheduled_ = true;
                drainsWaitingFrame = true;
                queue = queue_;
            }
        } else if (waitingCount_ >= kMaximumWaitingFrames) {
            ++droppedFrames_;
        } else {
            ++waitingCount_;
            queue = queue_;
        }
    }
    if (!queue) {
        return;
    }
    std::weak_ptr<CaptureVideoDataOutput> weak = weak_from_this();
    if (drainsWaitingFrame) {
        queue->async([weak] {
            if (const auto self = weak.lock()) {
                self->drain();
            }
        });
        return;
    }
    queue->async([weak, sampleBuffer] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
        {
            MutexLock guard(self->lock_);
            --self->waitingCount_;
            // Looked up when the block runs, so a delegate replaced meanwhile is respected. It is
            // called after the lock is released and may therefore call back into this output.
            delegate = self->delegate_.lock();
        }
        if (delegate) {
            delegate->captureOutputDidOutputSampleBuffer(*self, sampleBuffer);
        }
    });
}

void CaptureVideoDataOutput::drain()
{
    media::SampleBufferRef frame;
    std::shared_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
    {
        MutexLock guard(lock_);
        frame = std::move(waitingFrame_);
        waitingFrame_.reset();
        // Cleared before the delegate is called, so a frame arriving during a slow callback
        // schedules the next drain instead of being stranded in the slot.
        isDrainScheduled_ = false;
        delegate = delegate_.lock();
    }
    if (frame && delegate) {
        delegate->captureOutputDidOutputSampleBuffer(*this, frame);
    }
}

} // namespace orvello::capture
