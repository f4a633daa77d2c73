#pragma once

#include "cmio/PropertyState.h"
#include "cmio/StreamDirection.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/ScheduledOutput.h"
#include "cmio/provider/Stream.h"
#include "media/SampleBuffer.h"

#include <cstdint>

namespace orvello {

// The calls the virtual camera device makes on its platform objects while
// it runs: consuming from the sink stream, sending on the output stream,
// reporting scheduled output and announcing property changes. Behind this
// interface so that the forwarding loop can run against a fake in tests; the
// device source's default forwards to its own device and streams.
//
// Thread-safe: called from the service's client and completion queues.
class DevicePlatformCalls {
public:
    virtual ~DevicePlatformCalls() = default;

    // One consume on the sink stream for the client; the completion runs
    // exactly once, later, on another thread.
    virtual void consumeSampleBuffer(const cmio::ClientRef& client,
                                     cmio::Stream::ConsumeCompletion completion) = 0;
    virtual void sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                                  cmio::StreamDiscontinuityFlags discontinuity,
                                  std::uint64_t hostTimeInNanoseconds) = 0;
    virtual void notifyScheduledOutputChanged(const cmio::ScheduledOutput& scheduledOutput) = 0;
    virtual void notifyDevicePropertiesChanged(const cmio::PropertyStates& propertyStates) = 0;
};

} // namespace orvello
