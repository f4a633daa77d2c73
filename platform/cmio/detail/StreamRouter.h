#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/Protocol.h"
#include "cmio/detail/ObjectStates.h"
#include "cmio/detail/ServiceConnection.h"
#include "cmio/provider/Stream.h"
#include "dispatch/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace orvello::cmio::detail {

// Which client started which stream, and where sink frames go: a client's
// start and stop of a stream (the stream's readers and sink clients), the
// sink frames a client sends, queued for the extension's consume calls or
// handed to one that waits, and the completions of those calls.
//
// Owned by the service core. start() and stop() run on the provider's client
// queue; route() on the service's I/O thread; deliver() on any thread; the
// consume completions on the router's own completion queue.
class StreamRouter {
public:
    // Finds a stream of the provider by its wire id (and its device's, if
    // not 0).
    using StreamLookup = std::function<StreamRef(std::uint32_t streamId, std::uint32_t deviceId)>;

    explicit StreamRouter(StreamLookup findStream);

    dispatch::SerialQueue& completionQueue() { return completionQueue_; }

    // The client starts or stops a stream of a device.
    Status start(const std::shared_ptr<ServiceConnection>& connection, std::uint32_t deviceId,
                 std::uint32_t streamId);
    // With isConnectionGone the client is not told about the frames it sent
    // that are dropped now.
    Status stop(const std::shared_ptr<ServiceConnection>& connection, std::uint32_t streamId,
                bool isConnectionGone);

    // A sink frame the client sent: to a waiting consume, or queued for the
    // next, or refused (the client hears why).
    void route(const std::shared_ptr<ServiceConnection>& connection,
               const protocol::SinkFrame& frame);

    // Hands a pending sink frame to a consume completion; the client hears
    // that the frame was consumed.
    void deliver(const std::shared_ptr<ServiceConnection>& connection, std::uint32_t streamId,
                 PendingSinkFrame frame, bool hasMore, Stream::ConsumeCompletion completion);

private:
    void failConsumes(std::deque<Stream::ConsumeCompletion>& consumes, const char* why);

    const StreamLookup findStream_;
    dispatch::SerialQueue completionQueue_;
};

} // namespace orvello::cmio::detail
