#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/PropertyAddress.h"
#include "cmio/Protocol.h"
#include "cmio/client/Hardware.h"
#include "cmio/detail/BufferImporter.h"
#include "cmio/detail/BufferSender.h"
#include "foundation/Mutex.h"
#include "foundation/Result.h"
#include "media/SimpleQueue.h"
#include "media/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvello::cmio::detail {

inline constexpr auto kPropertyTimeout = std::chrono::milliseconds(500);
inline constexpr auto kStreamTimeout = std::chrono::milliseconds(2000);
inline constexpr std::size_t kClientMaxBuffers = 32;
inline constexpr std::size_t kClientMaxHeldFrames = 64;

class ClientRegistry;

// This process's connection to one provider socket: the provider's devices
// and streams as its last topology listed them, requests waiting for their
// replies, and the buffer queues of its streams.
//
// Owned by the client registry (its table of connections), shared with the
// queues' enqueue observers and the frames it hands out (weakly). Thread-safe:
// requests come from any thread; replies, frames and the end of the
// connection are handled on the registry's delivery thread.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(ClientRegistry& registry, std::filesystem::path path, media::UniqueFd socket);

    struct StreamEntry {
        ObjectID device = kObjectUnknown;
        protocol::StreamInfo info;
    };
    struct DeviceEntry {
        protocol::DeviceInfo info;
        std::vector<ObjectID> streams;
    };

    const std::filesystem::path path;
    int socketDescriptor() const { return sender_.socketDescriptor(); }

    // Sends a request and waits for its reply, at most `timeout`. Fails with
    // kStatusDisconnected when the connection ended first (or had ended),
    // else with kStatusTimeout (no reply in time, or the request did not fit
    // into the socket).
    Result<protocol::Message> request(protocol::Payload payload, std::chrono::milliseconds timeout);

    bool isReady() const;
    bool isClosed() const;
    // Whether the provider closed its end, even if the delivery thread has
    // not ended this connection yet.
    bool hasPeerHungUp() const;
    // Waits until the delivery thread ended the connection, at most
    // `timeout`; whether it did.
    bool waitUntilClosed(std::chrono::milliseconds timeout);
    // True for the one caller that is to send the greeting; every other
    // caller waits for its answer instead (waitUntilReady).
    bool beginGreeting();
    // Waits until the provider's topology arrived, at most until the
    // greeting's deadline; whether it did.
    bool waitUntilReady();

    std::vector<ObjectID> devices() const;
    std::optional<DeviceEntry> device(ObjectID id) const;
    std::optional<StreamEntry> stream(ObjectID id) const;
    std::optional<std::uint32_t> remoteId(ObjectID id) const;

    // The stream's buffer queue (made at the first call), whose alterations
    // the handler hears of from then on; kStatusBadObject for no such stream.
    Result<media::SimpleQueueRef> copyBufferQueue(ObjectID stream, QueueAlteredHandler handler);
    Status startStream(ObjectID device, ObjectID stream);
    Status stopStream(ObjectID device, ObjectID stream);

    // Delivery thread.
    void handle(protocol::Message& message, std::vector<media::UniqueFd>& fileDescriptors);
    void close();
    std::vector<std::uint8_t> receiveBuffer;

    // Any thread: one frame of a buffer the provider sent is no longer held.
    void releaseImported(std::uint64_t bufferId);

private:
    struct Pending {
        bool isDone = false;
        std::optional<protocol::Message> reply;
    };
    struct SinkState {
        media::SimpleQueueRef queue;
        QueueAlteredHandler handler;
        bool isStarted = false;
        std::uint64_t nextSequenceNumber = 0;
        std::deque<std::pair<std::uint64_t, media::SampleBufferRef>> inFlight;
    };
    struct OutputState {
        media::SimpleQueueRef queue;
        QueueAlteredHandler handler;
        bool isStarted = false;
    };

    void applyTopology(const protocol::Topology& topology);
    Status sendSinkFrame(ObjectID streamObject, std::uint32_t remoteStream,
                         const media::SampleBufferRef& sample);
    void handleFrameDone(const protocol::FrameDone& done);
    void handleOutputFrame(const protocol::OutputFrame& frame);

    ClientRegistry& registry_;
    BufferSender sender_; // the socket and the exporter, under the sender's own lock
    BufferImporter importer_{kClientMaxBuffers}; // delivery thread only, no lock

    // Guards the members from here to the end; replied_ is signalled under it.
    mutable Mutex stateLock_;
    ConditionVariable replied_;
    bool isReady_ GUARDED_BY(stateLock_) = false;
    bool isClosed_ GUARDED_BY(stateLock_) = false;
    bool hasGreeted_ GUARDED_BY(stateLock_) = false;
    std::chrono::steady_clock::time_point greetingDeadline_ GUARDED_BY(stateLock_);
    std::uint32_t nextRequestId_ GUARDED_BY(stateLock_) = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(stateLock_);
    std::vector<DeviceEntry> devices_ GUARDED_BY(stateLock_);
    std::map<ObjectID, DeviceEntry> devicesById_ GUARDED_BY(stateLock_);
    std::map<ObjectID, StreamEntry> streamsById_ GUARDED_BY(stateLock_);
    std::map<std::uint32_t, ObjectID> localIds_ GUARDED_BY(stateLock_);   // remote id → local id
    std::map<std::uint32_t, SinkState> sinks_ GUARDED_BY(stateLock_);     // by remote stream id
    std::map<std::uint32_t, OutputState> outputs_ GUARDED_BY(stateLock_); // by remote stream id
};

} // namespace orvello::cmio::detail
