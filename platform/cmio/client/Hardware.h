#pragma once

#include "cmio/CmioStatus.h"
#include "cmio/PropertyAddress.h"
#include "media/SimpleQueue.h"

#include <cstdint>
#include <functional>

// The application's interface to the camera device service: objects with
// 32-bit ids, properties addressed by selector, scope and element, stream
// buffer queues and stream start and stop.
//
// Every camera extension serves its provider on a socket in
// $XDG_RUNTIME_DIR/camera-providers/. The system object's devices are those
// of every live provider socket there; the first call that needs a provider
// connects to it, and the connection is kept for the process. A provider that
// goes away takes its objects with it (their ids are not reused).
//
// Thread-safe: every function may be called from any thread, concurrently.
// Every call that waits for an extension gives up after a bounded time
// (about 500 ms for property calls, 2 s for stream start and stop) with
// kStatusTimeout, so a hung extension cannot hang the caller. Calls made from
// the delivery thread (inside a queue-altered callback) fail with
// kStatusBadThread instead of waiting for themselves.
namespace orvello::cmio {

// Whether the object has the property. False for unknown objects.
bool objectHasProperty(ObjectID object, const PropertyAddress& address);

// The size in bytes of the property's value. The qualifier is accepted for
// the interface's shape and ignored (no property here takes one).
Status objectGetPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                 std::uint32_t qualifierDataSize, const void* qualifierData,
                                 std::uint32_t* dataSize);

// Reads the property's value into `data` (dataSize bytes) and stores the bytes
// written in *dataUsed. Array properties ('dev#', 'stm#') fill as many whole
// elements as fit; every other property needs room for its whole value
// (kStatusBadPropertySize otherwise). A StringRef written to `data` is owned
// by the caller, who releases it with stringRelease().
Status objectGetPropertyData(ObjectID object, const PropertyAddress& address,
                             std::uint32_t qualifierDataSize, const void* qualifierData,
                             std::uint32_t dataSize, std::uint32_t* dataUsed, void* data);

// Called when a stream's buffer queue changed: an output stream's queue got a
// new sample buffer (token: that sample buffer's address, for identification
// only), or a sink stream's queue lost one because the extension consumed it
// (token: null). Runs on the delivery thread of the camera device service;
// it must return quickly and must not call the functions of this interface.
using QueueAlteredProc = void (*)(ObjectID streamID, void* token, void* refCon);
using QueueAlteredHandler = std::function<void(ObjectID streamID, void* token)>;

// The stream's buffer queue, as an owned reference in *queue.
//
// Sink stream (direction 0): the application enqueues sample buffers; each
// accepted one travels to the extension, whose consume call takes it. The
// queue holds the frames the extension has not consumed yet, at most
// kSinkQueueCapacity; enqueueing into a full queue fails with
// kStatusQueueFull. An enqueue while the stream is not started by this
// process, or while the provider is gone, fails too (kStatusNotRunning,
// kStatusDisconnected). The pixel buffers' memory is shared, never copied
// (a buffer received from another provider may be passed on too), and a
// pooled buffer returns to its pool once the extension and every reader have
// let go of it.
//
// Output stream (direction 1): while this process has the stream started,
// every sample buffer the extension sends arrives in the queue (dequeue it
// there), followed by the callback. The queue holds at most
// kOutputQueueCapacity frames; a frame that arrives when it is full is
// dropped. Pixel buffers that arrive are mapped read-only.
//
// One queue per stream and process: a second copy hands out the same queue
// and replaces the callback. The callback may be null.
Status streamCopyBufferQueue(ObjectID stream, QueueAlteredProc queueAlteredProc,
                             void* queueAlteredRefCon, media::SimpleQueueRef* queue);
Status streamCopyBufferQueue(ObjectID stream, QueueAlteredHandler handler,
                             media::SimpleQueueRef* queue);

// Called, on any thread, whenever a connection of this process to a provider
// ends (the provider exited, crashed or stopped serving); its devices are gone
// from 'dev#' from then on. Returns a token for removing the handler.
using ProviderConnectionLostHandler = std::function<void()>;
std::uint64_t addProviderConnectionLostHandler(ProviderConnectionLostHandler handler);
void removeProviderConnectionLostHandler(std::uint64_t token);

inline constexpr std::int32_t kSinkQueueCapacity = 4;
inline constexpr std::int32_t kOutputQueueCapacity = 4;

// Starts the device's stream for this process: the extension's stream source
// is asked to authorise this client, then to start. kStatusNotAuthorized if
// it refuses; the source's error otherwise. Starting a stream this process
// already started succeeds without asking again.
Status deviceStartStream(ObjectID device, ObjectID stream);

// Stops the stream if this process started it; otherwise succeeds and does
// nothing. A process that ends (also by a crash or SIGKILL) has every stream
// it started stopped by the service.
Status deviceStopStream(ObjectID device, ObjectID stream);

} // namespace orvello::cmio
