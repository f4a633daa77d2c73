#pragma once

#include "cmio/client/HardwareCalls.h"

namespace orvello::testing {

// A camera device service with no devices at all: the sink connector finds no
// virtual camera, so frames are rendered and previewed but sent nowhere.
// For tests and benchmarks of the frame path.
class NoCameraDevices final : public cmio::HardwareCalls {
public:
    bool objectHasProperty(cmio::ObjectID, const cmio::PropertyAddress&) override { return false; }

    cmio::Status objectGetPropertyDataSize(cmio::ObjectID, const cmio::PropertyAddress&,
                                           std::uint32_t, const void*, std::uint32_t* size) override
    {
        *size = 0;
        return cmio::kStatusOk;
    }

    cmio::Status objectGetPropertyData(cmio::ObjectID, const cmio::PropertyAddress&, std::uint32_t,
                                       const void*, std::uint32_t, std::uint32_t* used,
                                       void*) override
    {
        *used = 0;
        return cmio::kStatusOk;
    }

    cmio::Status streamCopyBufferQueue(cmio::ObjectID, void (*)(cmio::ObjectID, void*, void*),
                                       void*, media::SimpleQueueRef*) override
    {
        return cmio::kStatusBadObject;
    }

    cmio::Status deviceStartStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusBadObject;
    }
    cmio::Status deviceStopStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusOk;
    }
};

} // namespace orvello::testing
