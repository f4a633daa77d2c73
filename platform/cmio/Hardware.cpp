/*
 * Answers the application-side calls with fixed results, whatever object is named. Calls returning
 * a Status report kStatusBadObject and leave their output arguments unwritten, so callers must
 * check the status before reading them.
 */
#include "cmio/Hardware.h"

namespace orvello::cmio {

// Agrees with the getters below: no property is reported, and none can be read.
bool objectHasProperty(ObjectID, const PropertyAddress&) { return false; }

Status objectGetPropertyDataSize(ObjectID, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t*)
{
    return kStatusBadObject;
}

Status objectGetPropertyData(ObjectID, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                             std::uint32_t*, void*)
{
    return kStatusBadObject;
}

Status streamCopyBufferQueue(ObjectID, QueueAlteredProc, void*, media::SimpleQueueRef*) { return kStatusBadObject; }

Status streamCopyBufferQueue(ObjectID, QueueAlteredHandler, media::SimpleQueueRef*) { return kStatusBadObject; }

Status deviceStartStream(ObjectID, ObjectID) { return kStatusBadObject; }

Status deviceStopStream(ObjectID, ObjectID) { return kStatusBadObject; }

std::uint64_t addProviderConnectionLostHandler(ProviderConnectionLostHandler) { return 0; }

void removeProviderConnectionLostHandler(std::uint64_t) {}

} // namespace orvello::cmio
