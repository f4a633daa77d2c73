/*
 * Creates streams and refuses those that could not be identified. Stream::create() is the checked
 * way in: it tests the name and the id, then passes its arguments on to the constructor, which
 * stores them and allocates a shared state for the new stream.
 */
#include "cmio/Stream.h"

#include "cmio/Device.h"

namespace orvello::cmio {

namespace detail {
struct StreamState {};
} // namespace detail

StreamRef Stream::create(std::string localizedName, const Uuid& streamID, StreamDirection direction,
                         StreamClockType clockType, StreamSource& source)
{
    // Callers must test the result for null, since the constructor does no checking itself. The
    // direction and clock type are not examined here.
    if (localizedName.empty() || streamID.isNil()) {
        return nullptr;
    }
    return StreamRef(new Stream(std::move(localizedName), streamID, direction, clockType, source));
}

Stream::Stream(std::string localizedName, const Uuid& streamID, StreamDirection direction, StreamClockType clockType,
               StreamSource& source)
    : localizedName_(std::move(localizedName)), streamID_(streamID), direction_(direction), clockType_(clockType),
      source_(source), state_(std::make_shared<detail::StreamState>())
{
}

Stream::~Stream() = default;

std::shared_ptr<Device> Stream::device() const { return nullptr; }

void Stream::consumeSampleBufferFromClient(const ClientRef&, ConsumeCompletion) {}

void Stream::sendSampleBuffer(const media::SampleBufferRef&, StreamDiscontinuityFlags, std::uint64_t) {}

void Stream::notifyScheduledOutputChanged(const ScheduledOutput&) {}

std::optional<ScheduledOutput> Stream::lastScheduledOutput() const { return std::nullopt; }

void Stream::notifyPropertiesChanged(const PropertyStates&) {}

bool Stream::attachReader(const std::shared_ptr<OutputStreamReader>&, ExtensionError*) { return false; }

void Stream::detachReader(const std::shared_ptr<OutputStreamReader>&) {}

} // namespace orvello::cmio
