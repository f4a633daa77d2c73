#pragma once

#include "cmio/StreamDirection.h"
#include "media/SampleBuffer.h"

#include <cstdint>

namespace orvello::cmio {

// An in-process reader of an output stream: a bridge that republishes the
// stream elsewhere (a PipeWire node, a V4L2 output device), a benchmark, a
// test. Attached to a stream it counts as one client that started the
// stream, exactly like a remote reader (Stream::attachReader).
//
// Called on whichever thread sends the sample buffer (the extension's); it
// must not block. Holding the sample buffer holds its pixel buffer.
class OutputStreamReader {
public:
    virtual ~OutputStreamReader() = default;

    virtual void streamDidSendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                                           StreamDiscontinuityFlags discontinuity,
                                           std::uint64_t hostTimeInNanoseconds) = 0;
};

} // namespace orvello::cmio
