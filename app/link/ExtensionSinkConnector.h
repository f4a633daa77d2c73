#pragma once

#include "cmio/PropertyAddress.h"
#include "cmio/client/HardwareView.h"
#include "foundation/Log.h"
#include "foundation/ThreadChecks.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferPool.h"
#include "media/SimpleQueue.h"
#include "media/VideoFormatDescription.h"
#include "shared/VirtualCameraDemand.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace orvello {

namespace cmio {
class HardwareCalls;
}

// The application's end of the frame hand-off to the camera extension: finds
// the virtual camera device, starts its sink stream and enqueues one timed
// 1920 x 1080 BGRA sample buffer per processed frame into the stream's buffer
// queue. It also answers, without any connection, whether another program is
// reading the virtual camera (queryConsumerState()).
//
// Thread-bound: connect(), send(), disconnect() and isConnected() of one
// instance must come from one serial queue; there is no lock.
// queryConsumerState() touches no instance state and is thread-safe.
//
// Destroying a connected connector does not stop the sink stream; owners call
// disconnect() first.
class ExtensionSinkConnector {
public:
    // A disconnected connector on the camera device service of this process.
    ExtensionSinkConnector();
    // The same on another implementation of the service's calls (tests).
    explicit ExtensionSinkConnector(std::shared_ptr<cmio::HardwareCalls> devices);
    ~ExtensionSinkConnector();

    ExtensionSinkConnector(const ExtensionSinkConnector&) = delete;
    ExtensionSinkConnector& operator=(const ExtensionSinkConnector&) = delete;

    // Finds the device with the given name, its sink stream, takes the
    // stream's buffer queue and starts the stream. True when connected on
    // return, also when it already was (then nothing else happens).
    bool connect(std::string_view deviceName);

    // Wraps the pixel buffer (1920 x 1080 BGRA) in a sample buffer stamped
    // with the host clock's current time and enqueues it. True when the queue
    // accepted it; a rejected frame is dropped, never retried.
    bool send(const media::PixelBufferRef& pixelBuffer);

    // Stops the sink stream if connected and lets go of the queue. Always
    // leaves the connector disconnected.
    void disconnect();

    bool isConnected() const { return isConnected_; }

    // Whether some program reads the virtual camera, from the device's
    // consumer-active property: "1" streaming, "0" idle, anything else
    // (no device, no property, a failed read, another value) unavailable.
    // Blocks on the service's property calls.
    VirtualCameraDemand queryConsumerState() const;

    // The first device whose name matches; for the virtual camera's name the
    // first whose UID is the device UUID, compared without regard to case.
    // kObjectUnknown (0) when none does.
    cmio::ObjectID findDevice(std::string_view deviceName) const;

    // The device's first stream of direction 0 (the sink); 0 when none.
    cmio::ObjectID findSinkStream(cmio::ObjectID device) const;

    std::int64_t sentFrameCount() const { return sentFrameCount_; }
    std::int64_t rejectedFrameCount() const { return rejectedFrameCount_; }
    cmio::ObjectID deviceID() const { return deviceID_; }
    cmio::ObjectID streamID() const { return streamID_; }

private:
    std::shared_ptr<cmio::HardwareCalls> devices_;
    cmio::HardwareView hardware_; // reads through devices_

    Logger log_;
    std::int64_t sentFrameCount_ = 0;
    std::int64_t rejectedFrameCount_ = 0;
    cmio::ObjectID deviceID_ = cmio::kObjectUnknown;
    cmio::ObjectID streamID_ = cmio::kObjectUnknown;
    media::SimpleQueueRef queue_;
    media::VideoFormatDescriptionRef videoFormat_;
    media::PixelBufferPoolRef bufferPool_;
    bool isConnected_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello
