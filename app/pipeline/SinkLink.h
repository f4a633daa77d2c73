#pragma once

#include "foundation/ThreadChecks.h"
#include "media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace orvello {

namespace cmio {
class HardwareCalls;
} // namespace cmio
class ExtensionSinkConnector;

// The frame path's link to the virtual camera's sink stream, and the rule
// that keeps it: capture start makes one connection attempt; while
// disconnected, every 60th frame tries again; 30 failed sends in a row drop
// the connection, and a success in between resets that count.
//
// Thread-bound: used on the pipeline's video processing queue only (the
// session queue's start and stop hand-offs run there synchronously).
class SinkLink {
public:
    // didReconnect runs, on the calling thread, when a frame's retry
    // connects; the pipeline announces it with "Connected to virtual camera".
    SinkLink(std::shared_ptr<cmio::HardwareCalls> cameraDevices,
             std::function<void()> didReconnect);
    ~SinkLink();

    SinkLink(const SinkLink&) = delete;
    SinkLink& operator=(const SinkLink&) = delete;

    // Capture starts: both counters 0, then one connection attempt whose
    // outcome is not used (the frames retry).
    void open();
    // Capture stops: disconnected.
    void close();

    // Hands one output frame to the sink, connecting first when a retry is
    // due.
    void deliver(const media::PixelBufferRef& frame);

    bool isConnected() const;

    // Frames processed while disconnected since the last attempt, and
    // consecutive failed sends.
    std::int64_t reconnectFrameCounterForTesting() const { return reconnectFrameCounter_; }
    std::int64_t failedSendCounterForTesting() const { return failedSendCounter_; }

private:
    std::unique_ptr<ExtensionSinkConnector> sinkConnector_;
    std::function<void()> didReconnect_;
    std::int64_t reconnectFrameCounter_ = 0;
    std::int64_t failedSendCounter_ = 0;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello
