// Without libpipewire at build time: no PipeWire camera is seen, and a
// PipeWire camera cannot be opened.

#include "capture/PipeWireCameras.h"

#include <cerrno>

namespace orvello::capture {

namespace {

class NoNodes final : public PipeWireNodeSource {
public:
    std::vector<PipeWireNode> nodes() const override { return {}; }
};

} // namespace

std::shared_ptr<const PipeWireNodeSource> PipeWireNodeSource::system()
{
    static const auto instance = std::make_shared<const NoNodes>();
    return instance;
}

std::unique_ptr<PipeWireNodeWatcher> PipeWireNodeWatcher::create(Handler)
{
    return nullptr;
}

PipeWireDeviceBackend::PipeWireDeviceBackend(std::string nodeName, std::string localizedName)
    : nodeName_(std::move(nodeName)), localizedName_(std::move(localizedName))
{
}

Result<std::unique_ptr<CaptureDeviceConnection>> PipeWireDeviceBackend::open() const
{
    return Error{ENOTSUP, "The camera \u201c" + localizedName_ +
                              "\u201d is a PipeWire camera, and this build has no PipeWire."};
}

} // namespace orvello::capture
