#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/PropertyAddress.h"
#include "media/SimpleQueue.h"

#include <cstdint>
#include <memory>

namespace orvello::cmio {

// The application side's calls into the camera device service, behind a thin
// interface so that tests can stand in for the service. system() forwards to
// the functions of Hardware.h unchanged; HardwareView reads properties
// through it with types instead of sizes and `void*`.
//
// Thread-safe: system() may be used from any thread; a replacement must be as
// well when it is shared between threads.
class HardwareCalls {
public:
    virtual ~HardwareCalls() = default;

    virtual bool objectHasProperty(ObjectID object, const PropertyAddress& address) = 0;
    virtual Status objectGetPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                             std::uint32_t qualifierDataSize,
                                             const void* qualifierData,
                                             std::uint32_t* dataSize) = 0;
    virtual Status objectGetPropertyData(ObjectID object, const PropertyAddress& address,
                                         std::uint32_t qualifierDataSize, const void* qualifierData,
                                         std::uint32_t dataSize, std::uint32_t* dataUsed,
                                         void* data) = 0;
    // The callback must return at once and must not call back into the
    // service (it runs on the service's delivery thread).
    virtual Status streamCopyBufferQueue(ObjectID stream,
                                         void (*queueAlteredProc)(ObjectID, void*, void*),
                                         void* queueAlteredRefCon,
                                         media::SimpleQueueRef* queue) = 0;
    virtual Status deviceStartStream(ObjectID device, ObjectID stream) = 0;
    virtual Status deviceStopStream(ObjectID device, ObjectID stream) = 0;

    // The camera device service of this process. Never destroyed, so it
    // may be used until the process ends.
    static std::shared_ptr<HardwareCalls> system();
};

} // namespace orvello::cmio
