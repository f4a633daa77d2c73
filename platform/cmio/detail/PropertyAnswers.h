#pragma once

#include "cmio/Protocol.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/ProviderSource.h"

#include <cstdint>
#include <vector>

// The provider's answers to what a client asks about its objects: the
// topology (devices, their streams and active formats) and the provider's,
// a device's or a stream's properties, asked of their sources and cut to
// what fits on the wire.
//
// Called on the provider's client queue, where the sources are called; the
// service core owns the sources and the devices passed in.
namespace orvello::cmio::detail {

protocol::Topology buildTopology(const std::vector<DeviceRef>& devices);

protocol::Message answerAvailableProperties(ProviderSource& provider,
                                            const std::vector<DeviceRef>& devices,
                                            std::uint32_t requestId,
                                            const protocol::GetAvailableProperties& request);

protocol::Message answerProperties(ProviderSource& provider, const std::vector<DeviceRef>& devices,
                                   std::uint32_t requestId, const protocol::GetProperties& request);

} // namespace orvello::cmio::detail
