/*
 * Passes camera device calls straight on to the cmio functions of the same names, with arguments
 * and returned status unchanged. The forwarding class holds no state and is local to this source,
 * so callers get it through system(), which hands out one shared instance. Code that holds a
 * CameraDeviceInterface therefore need not know whether it talks to the service or to a
 * replacement.
 */
#include "link/CameraDeviceInterface.h"

#include "cmio/client/Hardware.h"

namespace orvello {

namespace {

class SystemCameraDeviceInterface final : public CameraDeviceInterface {
public:
    bool objectHasProperty(cmio::ObjectID object, const cmio::PropertyAddress& address) override
    {
        // The cmio:: qualifier is needed here and in the methods below: without it the name would
        // find this member first and the call would recurse without end.
        return cmio::objectHasProperty(object, address);
    }

    cmio::Status objectGetPropertyDataSize(cmio::ObjectID object,
                                           const cmio::PropertyAddress& address,
                                           std::uint32_t qualifierDataSize,
                                           const void* qualifierData,
                                           std::uint32_t* dataSize) override
    {
        return cmio::objectGetPropertyDataSize(object, address, qualifierDataSize, qualifierData,
                                               dataSize);
    }

    cmio::Status objectGetPropertyData(cmio::ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t qualifierDataSize, const void* qualifierData,
                                       std::uint32_t dataSize, std::uint32_t* dataUsed,
                                       void* data) override
    {
        return cmio::objectGetPropertyData(object, address, qualifierDataSize, qualifierData,
                                           dataSize, dataUsed, data);
    }

    cmio::Status streamCopyBufferQueue(cmio::ObjectID stream,
                                       void (*queueAlteredProc)(cmio::ObjectID, void*, void*),
                                       void* queueAlteredRefCon,
                                       media::SimpleQueueRef* queue) override
    {
        return cmio::streamCopyBufferQueue(stream, queueAlteredProc, queueAlteredRefCon, queue);
    }

    cmio::Status deviceStartStream(cmio::ObjectID device, cmio::ObjectID stream) override
    {
        return cmio::deviceStartStream(device, stream);
    }

    cmio::Status deviceStopStream(cmio::ObjectID device, cmio::ObjectID stream) override
    {
        return cmio::deviceStopStream(device, stream);
    }
};

} // namespace

std::shared_ptr<CameraDeviceInterface> CameraDeviceInterface::system()
{
    // Built on the first call, once even if several threads arrive together. The static keeps its
    // own reference, so the object survives callers dropping theirs.
    static const std::shared_ptr<CameraDeviceInterface> instance =
        std::make_shared<SystemCameraDeviceInterface>();
    return instance;
}

} // namespace orvello
