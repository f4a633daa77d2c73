/*
 * Forwards each interface call to the free function of the same name in the cmio namespace,
 * passing arguments and the returned status through untouched. The forwarding class has no fields,
 * so one instance can serve all callers, and its thread safety is that of the functions it calls.
 * Callers reach it through system(), which hands out shared ownership of a single instance.
 */
#include "cmio/client/HardwareCalls.h"

#include "cmio/client/Hardware.h"

namespace orvello::cmio {

namespace {

class SystemHardwareCalls final : public HardwareCalls {
public:
    bool objectHasProperty(ObjectID object, const PropertyAddress& address) override
    {
        // The cmio:: qualifier is needed here and in the methods below: an unqualified call would
        // find this member first and recurse without end.
        return cmio::objectHasProperty(object, address);
    }

    Status objectGetPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                     std::uint32_t qualifierDataSize, const void* qualifierData,
                                     std::uint32_t* dataSize) override
    {
        return cmio::objectGetPropertyDataSize(object, address, qualifierDataSize, qualifierData,
                                               dataSize);
    }

    Status objectGetPropertyData(ObjectID object, const PropertyAddress& address,
                                 std::uint32_t qualifierDataSize, const void* qualifierData,
                                 std::uint32_t dataSize, std::uint32_t* dataUsed,
                                 void* data) override
    {
        return cmio::objectGetPropertyData(object, address, qualifierDataSize, qualifierData,
                                           dataSize, dataUsed, data);
    }

    Status streamCopyBufferQueue(ObjectID stream, void (*queueAlteredProc)(ObjectID, void*, void*),
                                 void* queueAlteredRefCon, media::SimpleQueueRef* queue) override
    {
        return cmio::streamCopyBufferQueue(stream, queueAlteredProc, queueAlteredRefCon, queue);
    }

    Status deviceStartStream(ObjectID device, ObjectID stream) override
    {
        return cmio::deviceStartStream(device, stream);
    }

    Status deviceStopStream(ObjectID device, ObjectID stream) override
    {
        return cmio::deviceStopStream(device, stream);
    }
};

} // namespace

// The first call builds the instance, and the language makes that initialisation run once even
// when threads race. Each caller gets a copy of the shared pointer, and the heap-held original
// keeps the count above zero after they let go.
std::shared_ptr<HardwareCalls> HardwareCalls::system()
{
    // Never destroyed: a thread still reading the service while static
    // destructors run (discovery, the consumer monitor) finds it intact.
    static const auto* instance =
        new std::shared_ptr<HardwareCalls>(std::make_shared<SystemHardwareCalls>());
    return *instance;
}

} // namespace orvello::cmio
