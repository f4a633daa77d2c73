#pragma once

#include "foundation/Result.h"
#include "media/SampleBuffer.h"

#include <functional>
#include <string>

namespace orvello::capture {

// A camera opened for capture: the device input holds one, the session
// starts and stops it.
//
// Created and controlled on the session's thread (start() and stop() are
// never called concurrently); the callbacks run on a thread of the
// connection's own.
class CaptureDeviceConnection {
public:
    struct Callbacks {
        // One 32-bit BGRA sample buffer per frame, timed on the host clock.
        std::function<void(const media::SampleBufferRef&)> frame;
        // The camera ended the stream by itself: unplugged, or the process
        // publishing it ended. Called at most once per start; no frame
        // follows it.
        std::function<void()> ended;
    };

    virtual ~CaptureDeviceConnection() = default;

    // Starts streaming at the camera's high-preset format (for V4L2 cameras
    // the size the process's CaptureSizePreference chooses, by default the
    // smallest that covers 1920 x 1080 at 30 frames per second). An error
    // whose message is a description for the user when the camera cannot
    // stream.
    virtual Result<void> start(Callbacks callbacks) = 0;

    // Stops streaming. Once it returns no callback is running and none
    // starts. Harmless when not streaming.
    virtual void stop() = 0;
};

} // namespace orvello::capture
