#pragma once

#include "cmio/PropertyState.h"
#include "cmio/StreamDirection.h"
#include "cmio/provider/Client.h"
#include "cmio/provider/ExtensionError.h"
#include "cmio/provider/OutputStreamReader.h"
#include "cmio/provider/ScheduledOutput.h"
#include "cmio/provider/StreamSource.h"
#include "foundation/Uuid.h"
#include "media/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvello::cmio {

class Device;
class Stream;
using StreamRef = std::shared_ptr<Stream>;

namespace detail {
struct StreamState;
}

// A stream of a published device, as the extension sees it. The extension
// creates it with its source, adds it to a device, and then feeds it: a
// source stream sends sample buffers to every client that started it, a sink
// stream hands the buffers a client enqueued to consume calls.
//
// Thread-safe: every operation may be called from any thread. The stream
// keeps its source by reference; the source must outlive the stream (the
// extension's stream source owns it).
class Stream {
public:
    // Completion of one consume call: a sample buffer (or nothing), its
    // sequence number, discontinuities before it, whether more buffers of
    // that client are waiting, and an error when no buffer came.
    using ConsumeCompletion =
        std::function<void(media::SampleBufferRef sampleBuffer, std::uint64_t sequenceNumber,
                           StreamDiscontinuityFlags discontinuity, bool hasMoreSampleBuffers,
                           std::optional<ExtensionError> error)>;

    // Nothing (with one log line) for an empty name or a nil stream id.
    static StreamRef create(std::string localizedName, const Uuid& streamID,
                            StreamDirection direction, StreamClockType clockType,
                            StreamSource& source);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& localizedName() const { return localizedName_; }
    const Uuid& streamID() const { return streamID_; }
    StreamDirection direction() const { return direction_; }
    StreamClockType clockType() const { return clockType_; }
    StreamSource& source() const { return source_; }

    // The device the stream was added to; nothing before addStream() and
    // after the device is gone.
    std::shared_ptr<Device> device() const;

    // Sink streams: takes the oldest sample buffer the client enqueued and
    // the stream has not handed out yet; waits for one if there is none. The
    // completion runs exactly once, on the service's completion queue (never
    // inside this call): with a buffer, or without one and with an error when
    // the client stops the stream, its connection ends, or the stream is not
    // a sink. Several consume calls may be outstanding; buffers go to them in
    // the order they were made.
    void consumeSampleBufferFromClient(const ClientRef& client, ConsumeCompletion completion);

    // Source streams: sends the sample buffer, unchanged, to every client
    // that started the stream and to every attached reader, with the host
    // time it belongs to. Never blocks: a reader that has not taken its
    // earlier buffers loses this one. Ignored on a sink stream.
    void sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                          StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds);

    // Sink streams: when the buffer of the given sequence number was output.
    void notifyScheduledOutputChanged(const ScheduledOutput& scheduledOutput);
    std::optional<ScheduledOutput> lastScheduledOutput() const;

    // Announces changed stream properties to connected clients.
    void notifyPropertiesChanged(const PropertyStates& propertyStates);

    // Attaches an in-process reader to a source stream. It counts as one
    // client: the source is asked to authorise and start the stream (on the
    // provider's client queue; this call waits for it, so do not call it from
    // there). False (with the error) if the source refuses or the stream is
    // not a source stream or not served. The stream holds the reader weakly;
    // detach it before it goes.
    bool attachReader(const std::shared_ptr<OutputStreamReader>& reader, ExtensionError* error);
    // Detaches the reader and stops the stream for it; waits like attachReader().
    void detachReader(const std::shared_ptr<OutputStreamReader>& reader);

    // For the service: the stream's shared state.
    const std::shared_ptr<detail::StreamState>& state() const { return state_; }

private:
    Stream(std::string localizedName, const Uuid& streamID, StreamDirection direction,
           StreamClockType clockType, StreamSource& source);

    const std::string localizedName_;
    const Uuid streamID_;
    const StreamDirection direction_;
    const StreamClockType clockType_;
    StreamSource& source_;
    std::shared_ptr<detail::StreamState> state_;
};

} // namespace orvello::cmio
