#pragma once

#include "cmio/Protocol.h"
#include "cmio/detail/BufferImporter.h"
#include "cmio/detail/BufferSender.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/provider/Client.h"
#include "media/PixelBuffer.h"
#include "media/UniqueFd.h"
#include "media/VideoFormatDescription.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace orvello::cmio::detail {

// Limits that keep one client from making the service hold unbounded state.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxBuffersPerPeer = 32;
inline constexpr std::size_t kMaxFramesHeldPerReader = 8;
inline constexpr int kMaxOutstandingRequests = 8;
inline constexpr int kMaxMessagesPerWakeup = 32;
// A frame goes to a reader only while this much of its socket's send buffer
// is free, so the small control messages around it always fit.
inline constexpr int kFrameSendMargin = 32 * 1024;

// One client process's connection to the service. Owned by the service core
// (its table of connections) and shared with whoever is sending to it.
//
// Sending happens on any thread (the sender has its own lock); the
// receiving side (importer, receive buffer, last format) belongs to the
// service's I/O thread; the stream bookkeeping (started streams, whether the
// provider accepted the client) belongs to the provider's client queue.
class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
public:
    ServiceConnection(std::uint64_t id, media::UniqueFd socket, ClientRef client);

    const std::uint64_t id;
    const ClientRef client;

    // Any thread.
    SendResult send(const protocol::Message& message);
    // Sends one frame of an output stream unless the reader is behind;
    // false if the frame was dropped for this reader.
    bool sendOutputFrame(const protocol::OutputFrame& frame, const media::PixelBufferRef& buffer);
    // The reader let go of frames of a buffer it was sent.
    void releaseExported(std::uint64_t bufferId, std::uint32_t count);
    void forgetExported(std::uint64_t bufferId);
    // Ends the connection from any thread: the I/O thread notices and tears
    // it down.
    void shutdown();
    bool isClosed() const { return isClosed_.load(); }

    // I/O thread.
    int socketDescriptor() const { return sender_.socketDescriptor(); }
    void close();
    BufferImporter importer{kMaxBuffersPerPeer};
    std::vector<std::uint8_t> receiveBuffer;
    std::atomic<bool> hasSaidHello{false}; // written on the I/O thread, read by broadcasts
    media::VideoFormatDescriptionRef lastFormat;

    // Provider's client queue.
    std::set<std::uint32_t> startedStreams;
    bool isAccepted = false;
    std::atomic<int> outstandingRequests{0};

private:
    BufferSender sender_; // the socket and the exporter, under the sender's own lock
    std::atomic<bool> isClosed_{false};
};

} // namespace orvello::cmio::detail
