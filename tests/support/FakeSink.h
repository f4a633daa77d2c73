#pragma once

#include "cmio/PropertyAddress.h"
#include "cmio/StringRef.h"
#include "cmio/client/HardwareCalls.h"
#include "media/SimpleQueue.h"
#include "shared/CommonConfig.h"

#include <mutex>

namespace orvello::testing {

// The virtual camera's sink as the camera device service would offer it:
// device 7 with sink stream 12 while published; nothing otherwise. The sink
// queue accepts until it is full; the test drains it.
class FakeSink final : public cmio::HardwareCalls {
public:
    bool objectHasProperty(cmio::ObjectID, const cmio::PropertyAddress&) override { return false; }

    cmio::Status objectGetPropertyDataSize(cmio::ObjectID object,
                                           const cmio::PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t* dataSize) override
    {
        std::lock_guard lock(mutex);
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            ++deviceLookups;
            *dataSize = isPublished ? 4 : 0;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyStreams) {
            *dataSize = 4;
            return cmio::kStatusOk;
        }
        return cmio::kStatusUnknownProperty;
    }

    cmio::Status objectGetPropertyData(cmio::ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t, const void*, std::uint32_t dataSize,
                                       std::uint32_t* dataUsed, void* data) override
    {
        std::lock_guard lock(mutex);
        if (object == cmio::kSystemObject && address.selector == cmio::kHardwarePropertyDevices) {
            if (!isPublished || dataSize < 4) {
                *dataUsed = 0;
                return cmio::kStatusOk;
            }
            *static_cast<cmio::ObjectID*>(data) = kDevice;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyDeviceUID &&
            dataSize >= 8) {
            *static_cast<cmio::StringRef*>(data) =
                cmio::stringCreate(CommonConfig::deviceUUID().toString());
            *dataUsed = 8;
            return cmio::kStatusOk;
        }
        if (object == kDevice && address.selector == cmio::kDevicePropertyStreams &&
            dataSize >= 4) {
            *static_cast<cmio::ObjectID*>(data) = kSinkStream;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        if (object == kSinkStream && address.selector == cmio::kStreamPropertyDirection &&
            dataSize >= 4) {
            *static_cast<std::uint32_t*>(data) = cmio::kStreamDirectionSinkValue;
            *dataUsed = 4;
            return cmio::kStatusOk;
        }
        return cmio::kStatusUnknownProperty;
    }

    cmio::Status streamCopyBufferQueue(cmio::ObjectID, void (*)(cmio::ObjectID, void*, void*),
                                       void*, media::SimpleQueueRef* result) override
    {
        std::lock_guard lock(mutex);
        queue = media::SimpleQueue::create(queueCapacity);
        *result = queue;
        return cmio::kStatusOk;
    }

    cmio::Status deviceStartStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusOk;
    }

    cmio::Status deviceStopStream(cmio::ObjectID, cmio::ObjectID) override
    {
        std::lock_guard lock(mutex);
        ++stops;
        return cmio::kStatusOk;
    }

    static constexpr cmio::ObjectID kDevice = 7;
    static constexpr cmio::ObjectID kSinkStream = 12;

    std::mutex mutex;
    bool isPublished = true;
    std::int32_t queueCapacity = 1000;
    media::SimpleQueueRef queue;
    int deviceLookups = 0;
    int stops = 0;
};

} // namespace orvello::testing
