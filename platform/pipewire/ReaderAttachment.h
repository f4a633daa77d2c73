#pragma once

#include "cmio/provider/OutputStreamReader.h"
#include "cmio/provider/Stream.h"

#include <memory>
#include <string>

namespace orvello::pipewire {

// Where the bridge attaches its reader: the device's output stream. Both
// calls may block (they start and stop the stream on the provider's client
// queue), so the bridge makes them on its own thread.
class ReaderAttachment {
public:
    virtual ~ReaderAttachment() = default;
    // Whether the reader now counts as a consumer of the stream.
    virtual bool attach(const std::shared_ptr<cmio::OutputStreamReader>& reader,
                        std::string* reason) = 0;
    virtual void detach(const std::shared_ptr<cmio::OutputStreamReader>& reader) = 0;
};

// Attaches to a served source stream (cmio::Stream::attachReader).
std::unique_ptr<ReaderAttachment> attachmentToStream(cmio::StreamRef stream);

} // namespace orvello::pipewire
