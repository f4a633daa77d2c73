#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/PropertyAddress.h"
#include "media/SimpleQueue.h"

#include <cstdint>
#include <memory>

namespace orvello {

// The calls the application makes into the camera device service, behind a
// thin interface so that tests can stand in for the service. The default
// implementation forwards to the service's functions unchanged.
//
// Thread-safe: the default implementation may be used from any thread; a
// replacement must be as well when it is shared between threads.
class CameraDeviceInterface {
public:
    virtual ~CameraDeviceInterface() = default;

    virtual bool objectHasProperty(cmio::ObjectID object, const cmio::PropertyAddress& address) = 0;
    virtual cmio::Status objectGetPropertyDataSize(cmio::ObjectID object,
                                                   const cmio::PropertyAddress& address,
                                                   std::uint32_t qualifierDataSize,
                                                   const void* qualifierData,
                                                   std::uint32_t* dataSize) = 0;
    virtual cmio::Status objectGetPropertyData(cmio::ObjectID object,
                                               const cmio::PropertyAddress& address,
                                               std::uint32_t qualifierDataSize,
                                               const void* qualifierData, std::uint32_t dataSize,
                                               std::uint32_t* dataUsed, void* data) = 0;
    // The callback must return at once and must not call back into the
    // service (it runs on the service's delivery thread).
    virtual cmio::Status
    streamCopyBufferQueue(cmio::ObjectID stream,
                          void (*queueAlteredProc)(cmio::ObjectID, void*, void*),
                          void* queueAlteredRefCon, media::SimpleQueueRef* queue) = 0;
    virtual cmio::Status deviceStartStream(cmio::ObjectID device, cmio::ObjectID stream) = 0;
    virtual cmio::Status deviceStopStream(cmio::ObjectID device, cmio::ObjectID stream) = 0;

    // The camera device service of this process.
    static std::shared_ptr<CameraDeviceInterface> system();
};

} // namespace orvello
