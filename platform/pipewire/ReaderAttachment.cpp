/*
 * Adapts an output stream to the bridge's attachment interface, turning the stream's own error
 * into a plain reason text. The factory hands the stream handle to the adapter, which holds it for
 * as long as it lives.
 */
#include "pipewire/ReaderAttachment.h"

namespace orvello::pipewire {
namespace {

class StreamAttachment final : public ReaderAttachment {
public:
    explicit StreamAttachment(cmio::StreamRef stream) : stream_(std::move(stream)) {}

    bool attach(const std::shared_ptr<cmio::OutputStreamReader>& reader,
                std::string* reason) override
    {
        // An empty handle is reported as an ordinary failure, so the caller needs no check before
        // attaching.
        if (!stream_) {
            if (reason != nullptr) {
                *reason = "no output stream";
            }
            return false;
        }
        cmio::ExtensionError error;
        if (stream_->attachReader(reader, &error)) {
            return true;
        }
        // The reason is written only on failure and may be null.
        if (reason != nullptr) {
            *reason = error.localizedDescription;
        }
        return false;
    }

    void detach(const std::shared_ptr<cmio::OutputStreamReader>& reader) override
    {
        if (stream_) {
            stream_->detachReader(reader);
        }
    }

private:
    cmio::StreamRef stream_;
};

} // namespace

std::unique_ptr<ReaderAttachment> attachmentToStream(cmio::StreamRef stream)
{
    return std::make_unique<StreamAttachment>(std::move(stream));
}

} // namespace orvello::pipewire
