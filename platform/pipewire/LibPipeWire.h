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

namespace orvello::pipewire {

// pw_init, once per process, from any thread.
void ensurePipeWireInitialised();

} // namespace orvello::pipewire
