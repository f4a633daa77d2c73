#pragma once

// libpipewire and SPA for this project's C++: every file that speaks to
// PipeWire includes this header instead of PipeWire's own, and calls
// ensurePipeWireInitialised() before its first PipeWire call.
//
// libpipewire's headers are C, and their macros (the pod builder's above
// all) use C constructs that C++'s pedantic mode warns about: designated
// initialisers in any order, compound literals, a zero-filled static pad
// block that GCC's bounds analysis takes for an overrun once the
// sanitisers inline it. The macros expand in the including file's code, so
// those warnings stay off for the rest of it; no other warning is touched.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#pragma GCC diagnostic pop

#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "pipewire/NodeFrameFormat.h"

#include <cstdint>

namespace orvello::pipewire {

// pw_init, once per process, from any thread.
void ensurePipeWireInitialised();

// The Buffers param of a video output stream: 4 buffers (2 to 8) of one
// data block of `size` bytes, its first rows `stride` bytes apart.
// GStreamer's pipewiresrc and the browsers read only the first data block.
const spa_pod* buildBufferParams(spa_pod_builder& builder, std::int32_t size, std::int32_t stride);
// The Meta param asking for a header (sequence number, flags) on each buffer.
const spa_pod* buildHeaderMetaParams(spa_pod_builder& builder);

// The SPA video format of a pixel format Orvello Camera's node offers.
std::uint32_t spaVideoFormatOf(NodePixelFormat pixelFormat);

} // namespace orvello::pipewire
