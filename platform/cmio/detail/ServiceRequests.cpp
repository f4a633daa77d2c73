// The service core's dispatch of what clients send: each message's effect on
// the I/O thread, and the answers to requests, made on the provider's client
// queue where the sources are called. Declared in ServiceCore.h.
#include "cmio/detail/PropertyAnswers.h"
#include "cmio/detail/ServiceCore.h"
#include "cmio/detail/ServiceLogs.h"

namespace orvello::cmio::detail {

// Sorts a message by its payload type. Buffer and frame messages take effect right here on the I/O
// thread; the greeting and the property and stream requests go on to handleRequest(), which moves
// them to the client queue.
void ServiceCore::handleMessage(const std::shared_ptr<ServiceConnection>& connection,
                                ReceivedMessage& received)
{
    using namespace protocol;
    const Message& message = received.message;
    const MessageType type = messageType(message.payload);
    if (!connection->hasSaidHello && type != MessageType::Hello) {
        serviceLog().error("Closing the connection of process %d: it did not begin with a greeting",
                           connection->client->processID());
        connection->shutdown();
        return;
    }
    switch (type) {
    case MessageType::Hello:
        if (connection->hasSaidHello) {
            connection->shutdown();
            return;
        }
        // Set before the request is queued, so a message that follows right behind the greeting
        // passes the check above. It says only that the greeting arrived; isAccepted, set later on
        // the client queue, says that the source took the client.
        connection->hasSaidHello = true;
        handleRequest(connection, message);
        return;
    case MessageType::GetAvailableProperties:
    case MessageType::GetProperties:
    case MessageType::StartStream:
    case MessageType::StopStream:
        handleRequest(connection, message);
        return;
    case MessageType::BufferAnnounce: {
        const auto& announce = std::get<BufferAnnounce>(message.payload);
        const Status status =
            connection->importer.announce(announce, std::move(received.fileDescriptors.front()));
        if (status != kStatusOk) {
            serviceLog().error("Refusing a buffer of process %d: status %d",
                               connection->client->processID(), status);
            // Request id 0 marks a message that answers no request. If it cannot be queued the
            // connection ends, since the client would otherwise go on using a buffer the service
            // does not have.
            if (connection->send(Message{0, BufferRejected{announce.bufferId, status}}) ==
                SendResult::WouldBlock) {
                connection->shutdown();
            }
        }
        return;
    }
    case MessageType::BufferRetire:
        connection->importer.retire(std::get<BufferRetire>(message.payload).bufferId);
        return;
    case MessageType::BufferRelease: {
        const auto& release = std::get<BufferRelease>(message.payload);
        connection->releaseExported(release.bufferId, release.count);
        return;
    }
    // The opposite direction from the refusal above: here the client turned down a buffer that
    // this side exported, so its record is dropped.
    case MessageType::BufferRejected:
        connection->forgetExported(std::get<BufferRejected>(message.payload).bufferId);
        return;
    case MessageType::SinkFrame:
        streams_.route(connection, std::get<SinkFrame>(message.payload));
        return;
    // Listed one by one instead of under a default label, so a compiler that checks enum switches
    // can point out a type added later. They leave the switch and end the connection below.
    case MessageType::Topology:
    case MessageType::AvailableProperties:
    case MessageType::Properties:
    case MessageType::Result:
    case MessageType::FrameDone:
    case MessageType::OutputFrame:
    case MessageType::PropertiesChanged:
        break;
    }
    serviceLog().error("Closing the connection of process %d: message type %d is not for the "
                       "service",
                       connection->client->processID(), int(type));
    connection->shutdown();
}

void ServiceCore::handleRequest(const std::shared_ptr<ServiceConnection>& connection,
                                const protocol::Message& message)
{
    // The check and the increment below are separate steps. That holds because requests are
    // admitted on the I/O thread while the queued block only lowers the count, so the value read
    // here can be too high by then but not too low.
    if (connection->outstandingRequests.load() >= kMaxOutstandingRequests) {
        const bool isHello = std::holds_alternative<protocol::Hello>(message.payload);
        // The reply carries the request's own id so that the client can match it. A greeting is
        // answered with a topology even when it fails; the other requests get a plain result.
        const protocol::Message busy =
            isHello ? protocol::Message{message.requestId, protocol::Topology{kStatusBusy, {}}}
                    : protocol::Message{message.requestId, protocol::Result{kStatusBusy}};
        if (connection->send(busy) != SendResult::Sent) {
            connection->shutdown();
        }
        return;
    }
    ++connection->outstandingRequests;
    // The core is held weakly, so a queued request does not keep it alive. The connection is
    // shared and the message copied, because both are needed after the I/O thread has moved on.
    clientQueue_->async([weakCore = weak_from_this(), connection, message] {
        const auto core = weakCore.lock();
        if (core && !connection->isClosed()) {
            const protocol::Message reply = core->answer(connection, message);
            if (connection->send(reply) != SendResult::Sent) {
                connection->shutdown();
            }
        }
        // Outside the check above, so a request whose core is gone or whose connection has closed
        // gives its place back too.
        --connection->outstandingRequests;
    });
}

// Makes the reply to one request by calling the sources and the stream router, and leaves the
// sending to the block in handleRequest(). A payload that no branch takes is answered as
// unsupported.
protocol::Message ServiceCore::answer(const std::shared_ptr<ServiceConnection>& connection,
                                      const protocol::Message& request)
{
    using namespace protocol;
    const std::uint32_t requestId = request.requestId;
    if (std::holds_alternative<Hello>(request.payload)) {
        ExtensionError error;
        if (!connection->isAccepted) {
            if (!source_.connectClient(connection->client, &error)) {
                serviceLog().error("The provider refused process %d: %s",
                                   connection->client->processID(),
                                   error.localizedDescription.c_str());
                connection->shutdown();
                return Message{requestId, Topology{kStatusNotAuthorized, {}}};
            }
            // Set only after the source agreed. cleanUpOnClientQueue() reads it, so a client that
            // was refused is not reported to the source as disconnected.
            connection->isAccepted = true;
        }
        return Message{requestId, buildTopology(devices())};
    }
    if (const auto* get = std::get_if<GetAvailableProperties>(&request.payload)) {
        return answerAvailableProperties(source_, devices(), requestId, *get);
    }
    if (const auto* get = std::get_if<GetProperties>(&request.payload)) {
        return answerProperties(source_, devices(), requestId, *get);
    }
    if (const auto* start = std::get_if<StartStream>(&request.payload)) {
        return Message{requestId,
                       Result{streams_.start(connection, start->deviceId, start->streamId)}};
    }
    if (const auto* stop = std::get_if<StopStream>(&request.payload)) {
        // Checked here because the router's stop() gets no device id and answers OK for a stream
        // the client has not started. A stream id paired with the wrong device would otherwise
        // look like a successful stop.
        if (!findStream(stop->streamId, stop->deviceId)) {
            return Message{requestId, Result{kStatusBadObject}};
        }
        return Message{requestId, Result{streams_.stop(connection, stop->streamId, false)}};
    }
    return Message{requestId, Result{kStatusUnsupportedOperation}};
}

void ServiceCore::cleanUpOnClientQueue(const std::shared_ptr<ServiceConnection>& connection)
{
    // A copy, because stop() erases each id from startedStreams and would invalidate an iterator
    // over the set itself.
    const std::set<std::uint32_t> started = connection->startedStreams;
    for (const std::uint32_t streamId : started) {
        streams_.stop(connection, streamId, true);
    }
    // After the streams, so the source sees a client's streams stop before it hears that the
    // client left. Clearing the flag makes a second call do nothing.
    if (connection->isAccepted) {
        connection->isAccepted = false;
        source_.disconnectClient(connection->client);
    }
}

} // namespace orvello::cmio::detail
