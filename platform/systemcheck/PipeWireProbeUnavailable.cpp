// The PipeWireProbe of a build without libpipewire.

#include "systemcheck/SystemProbes.h"

namespace orvello::systemcheck {

namespace {

class UnavailablePipeWireProbe final : public PipeWireProbe {
public:
    PipeWireGraph query(std::chrono::milliseconds) override
    {
        PipeWireGraph graph;
        graph.failure = "this Orvello was built without PipeWire";
        return graph;
    }
};

} // namespace

std::unique_ptr<PipeWireProbe> PipeWireProbe::system()
{
    return std::make_unique<UnavailablePipeWireProbe>();
}

} // namespace orvello::systemcheck
