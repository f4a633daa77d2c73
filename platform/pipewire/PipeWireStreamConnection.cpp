// The camera node over libpipewire: a pw_stream in output direction that
// drives its own graph, offering BGRA, I420, NV12 and YUY2 at 1920 x 1080,
// 1280 x 720, 640 x 480 and 640 x 360, 30/1. The port has one format at a
// time, negotiated with its first consumer; every frame is converted once
// into that format, straight into the buffer the stream hands out, which
// all the linked consumers share.
//
// A consumer counts once it takes buffers, not when its link merely reaches
// the streaming state: a program that links to look at the camera and lets
// go again, or a link that is set up but never runs, must not start the real
// camera. Until the first real frame comes (the camera is off while nobody
// reads), the node sends black frames every 33 ms while it is streaming; the
// first buffer a consumer hands back confirms it.

#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "media/PixelBuffer.h"
#include "pipewire/LibPipeWire.h"
#include "pipewire/NodeFrameFormat.h"
#include "pipewire/PipeWireCameraNode.h"
#include "pipewire/PipeWireConnection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace orvello::pipewire {
namespace {

// Frames in a row for which no buffer came back while consumers are linked,
// before the node counts as stuck. A consumer that was killed can leave its
// buffers unreturned for good, and then the graph starves every other
// consumer too; a fresh node is the way out. Half a second at 30 frames per
// second: a consumer that is merely slow returns a buffer long before.
constexpr std::uint32_t kStarvedFrameLimit = 15;

// How often a streaming node that has no consumer confirmed yet sends a
// black frame: a consumer's first buffer comes back within two or three.
constexpr std::uint64_t kConfirmIntervalNanoseconds = 33'000'000;

const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.pipewire", "Node");
    return instance;
}

// A string_view promises no terminating zero, while the property functions take C strings.
std::string nodeString(std::string_view text)
{
    return std::string(text);
}

std::optional<NodePixelFormat> nodeFormatOf(std::uint32_t spaFormat)
{
    for (const NodePixelFormat pixelFormat : kNodePixelFormats) {
        if (spaVideoFormatOf(pixelFormat) == spaFormat) {
            return pixelFormat;
        }
    }
    return std::nullopt;
}

// The EnumFormat objects, in the node's order of preference (PipeWire takes
// the first one the consumer accepts): each pixel format at 1920 x 1080 as
// a fixed object, BGRA first, so a consumer that states no preference gets
// BGRA 1920 x 1080; then each pixel format with the smaller sizes as a
// choice. The browsers' capture lists a node's capabilities from the
// objects with a fixed size only, and it keeps the size of a page's first
// request (its permission probe, 640 x 480 by default) for the page's later
// requests while the node still runs for the first: listed only at 1080p,
// the node gives them 1080p as before, and they scale. The YUV formats say
// their matrix and range.
const spa_pod* buildEnumFormat(spa_pod_builder& b, NodePixelFormat pixelFormat, bool isLargestSize)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, spaVideoFormatOf(pixelFormat));
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    if (isLargestSize) {
        spa_pod_builder_rectangle(&b, std::uint32_t(kNodeFrameSizes[0][0]),
                                  std::uint32_t(kNodeFrameSizes[0][1]));
    } else {
        spa_pod_frame sizes;
        spa_pod_builder_push_choice(&b, &sizes, SPA_CHOICE_Enum, 0);
        // The default, then every alternative.
        spa_pod_builder_rectangle(&b, std::uint32_t(kNodeFrameSizes[1][0]),
                                  std::uint32_t(kNodeFrameSizes[1][1]));
        for (std::size_t i = 1; i < kNodeFrameSizes.size(); ++i) {
            spa_pod_builder_rectangle(&b, std::uint32_t(kNodeFrameSizes[i][0]),
                                      std::uint32_t(kNodeFrameSizes[i][1]));
        }
        spa_pod_builder_pop(&b, &sizes);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, std::uint32_t(kFramesPerSecond), 1);
    if (pixelFormat != NodePixelFormat::Bgra) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_colorMatrix, 0);
        spa_pod_builder_id(&b, SPA_VIDEO_COLOR_MATRIX_BT601);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_colorRange, 0);
        spa_pod_builder_id(&b, SPA_VIDEO_COLOR_RANGE_16_235);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

class PipeWireStreamConnection final : public PipeWireConnection {
public:
    PipeWireStreamConnection() { ensurePipeWireInitialised(); }
    ~PipeWireStreamConnection() override { close(); }

    bool open(ConnectionListener& listener, std::string* reason) override;
    void close() override;
    void publishFrame(const media::SampleBufferRef& sampleBuffer) override;

private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onFrameSignalled(void* data, std::uint64_t count);
    static void onConfirmTick(void* data, std::uint64_t expirations);

    void fail(std::string* reason, std::string text);
    void report(NodeState state, const std::string& detail);
    void copyFrame();
    void armConfirmTimer(bool isArmed);
    void fillBlack(const NodeFrameFormat& format, const NodeFrameLayout& layout,
                   std::span<std::uint8_t> destination);

    // Set in open(), cleared in close(); the loop thread reads them with the
    // loop lock held, which close() takes before tearing down.
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* frameSignal_ = nullptr;
    spa_source* confirmTimer_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    ConnectionListener* listener_ = nullptr;
    bool isStreaming_ = false; // loop thread
    // Loop thread: a consumer has handed back a buffer of this streaming
    // period (whose number marks the buffers queued in it, in user_data).
    bool isConsumerConfirmed_ = false;
    std::uintptr_t streamingPeriod_ = 0;
    std::uint64_t sequence_ = 0;
    // Loop thread: frames in a row that found no free buffer.
    std::uint32_t starvedFrames_ = 0;
    // Loop thread: the port's format, and the converter into it.
    std::optional<NodeFrameFormat> format_;
    NodeFrameConverter converter_;

    // publishFrame() against close(): the newest frame and whether the
    // signal source may be used.
    Mutex frameMutex_;
    // A single slot, not a queue: a newer frame replaces one that the loop thread has not yet
    // taken.
    media::SampleBufferRef pendingFrame_ GUARDED_BY(frameMutex_);
    bool acceptsFrames_ GUARDED_BY(frameMutex_) = false;
};

// Only the version is set here; open() adds the callbacks to a copy, and the remaining entries
// stay null.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    return events;
}();

bool PipeWireStreamConnection::open(ConnectionListener& listener, std::string* reason)
{
    close();
    listener_ = &listener;
    loop_ = pw_thread_loop_new("orvello-pipewire", nullptr);
    if (loop_ == nullptr) {
        fail(reason, std::string("cannot create a PipeWire loop: ") + std::strerror(errno));
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) {
        fail(reason, std::string("cannot create a PipeWire context: ") + std::strerror(errno));
        return false;
    }
    if (pw_thread_loop_start(loop_) < 0) {
        fail(reason, "cannot start the PipeWire loop");
        return false;
    }

    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        const int connectError = errno;
        pw_thread_loop_unlock(loop_);
        fail(reason,
             connectError == EHOSTDOWN || connectError == ENOENT || connectError == ECONNREFUSED
                 ? std::string("no PipeWire daemon answers")
                 : std::string("cannot connect to PipeWire: ") + std::strerror(connectError));
        return false;
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &PipeWireStreamConnection::onCoreError;
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

    const std::string name = nodeString(kNodeName);
    const std::string description = nodeString(kNodeDescription);
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_CLASS, nodeString(kMediaClass).c_str(), PW_KEY_MEDIA_ROLE,
        nodeString(kMediaRole).c_str(), PW_KEY_MEDIA_CATEGORY, nodeString(kMediaCategory).c_str(),
        PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
        PW_KEY_NODE_NICK, description.c_str(), PW_KEY_MEDIA_NAME, description.c_str(), nullptr);
    stream_ = pw_stream_new(core_, description.c_str(), properties);
    if (stream_ == nullptr) {
        const int streamError = errno;
        pw_thread_loop_unlock(loop_);
        fail(reason, std::string("cannot create the camera node: ") + std::strerror(streamError));
        return false;
    }
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events = kStreamEvents;
        events.state_changed = &PipeWireStreamConnection::onStateChanged;
        events.param_changed = &PipeWireStreamConnection::onParamChanged;
        events.process = &PipeWireStreamConnection::onProcess;
        return events;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

    frameSignal_ = pw_loop_add_event(pw_thread_loop_get_loop(loop_),
                                     &PipeWireStreamConnection::onFrameSignalled, this);
    confirmTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_),
                                      &PipeWireStreamConnection::onConfirmTick, this);

    std::uint8_t podBuffer[8192];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    std::array<const spa_pod*, kNodePixelFormats.size() * 2> params{};
    std::size_t count = 0;
    for (const bool isLargestSize : {true, false}) {
        for (const NodePixelFormat pixelFormat : kNodePixelFormats) {
            params[count++] = buildEnumFormat(builder, pixelFormat, isLargestSize);
        }
    }
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
        params.data(), std::uint32_t(params.size()));
    pw_thread_loop_unlock(loop_);
    if (connected < 0) {
        fail(reason, std::string("cannot connect the camera node: ") + std::strerror(-connected));
        return false;
    }
    MutexLock lock(frameMutex_);
    acceptsFrames_ = true;
    return true;
}

// Must be called without the loop lock, as close() takes that lock and then joins the loop thread.
void PipeWireStreamConnection::fail(std::string* reason, std::string text)
{
    if (reason != nullptr) {
        *reason = std::move(text);
    }
    close();
}

void PipeWireStreamConnection::close()
{
    {
        MutexLock lock(frameMutex_);
        acceptsFrames_ = false;
        pendingFrame_.reset();
    }
    if (loop_ == nullptr) {
        listener_ = nullptr;
        return;
    }
    // With the loop lock held no callback runs; without the listeners none
    // comes afterwards, not even for the stream's own teardown.
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (frameSignal_ != nullptr) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), frameSignal_);
        frameSignal_ = nullptr;
    }
    if (confirmTimer_ != nullptr) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), confirmTimer_);
        confirmTimer_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    listener_ = nullptr;
    isStreaming_ = false;
    isConsumerConfirmed_ = false;
    format_.reset();
}

void PipeWireStreamConnection::publishFrame(const media::SampleBufferRef& sampleBuffer)
{
    if (!sampleBuffer || !sampleBuffer->imageBuffer()) {
        return;
    }
    // Held until the signal is sent, so close() cannot destroy the event source in between.
    MutexLock lock(frameMutex_);
    if (!acceptsFrames_) {
        return;
    }
    // Two frames arriving before the loop wakes leave only the second; a surplus wake-up finds the
    // slot empty and copyFrame() returns.
    pendingFrame_ = sampleBuffer;
    // An eventfd write: wakes the loop thread, never blocks.
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_), frameSignal_);
}

void PipeWireStreamConnection::report(NodeState state, const std::string& detail)
{
    if (listener_ != nullptr) {
        listener_->nodeStateChanged(state, detail);
    }
}

void PipeWireStreamConnection::onStateChanged(void* data, pw_stream_state /*old*/,
                                              pw_stream_state state, const char* error)
{
    auto* self = static_cast<PipeWireStreamConnection*>(data);
    switch (state) {
    case PW_STREAM_STATE_STREAMING:
        // A link runs; the consumer counts once it hands back a buffer.
        self->isStreaming_ = true;
        self->isConsumerConfirmed_ = false;
        ++self->streamingPeriod_;
        self->starvedFrames_ = 0;
        self->armConfirmTimer(true);
        break;
    case PW_STREAM_STATE_PAUSED:
        self->isStreaming_ = false;
        self->isConsumerConfirmed_ = false;
        self->armConfirmTimer(false);
        self->report(NodeState::Paused, {});
        break;
    case PW_STREAM_STATE_ERROR:
        self->isStreaming_ = false;
        self->armConfirmTimer(false);
        self->report(NodeState::Lost, error != nullptr ? error : "stream error");
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        self->isStreaming_ = false;
        self->armConfirmTimer(false);
        self->report(NodeState::Lost, "the node was disconnected");
        break;
    case PW_STREAM_STATE_CONNECTING:
        break;
    }
}

void PipeWireStreamConnection::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                                           const char* message)
{
    auto* self = static_cast<PipeWireStreamConnection*>(data);
    // Only errors on the core concern the whole connection; those of other objects are left alone
    // here.
    if (id != PW_ID_CORE) {
        return;
    }
    self->isStreaming_ = false;
    // The result is a negative errno value: -EPIPE means the connection broke, anything else is
    // reported as the message followed by the error text in brackets.
    self->report(NodeState::Lost, res == -EPIPE ? std::string("PipeWire went away")
                                                : std::string(message != nullptr ? message : "") +
                                                      " (" + std::strerror(-res) + ")");
}

void PipeWireStreamConnection::onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<PipeWireStreamConnection*>(data);
    if (id != SPA_PARAM_Format) {
        return;
    }
    if (param == nullptr) {
        // The port lost its format (its last consumer left and the node was
        // suspended): the next consumer negotiates afresh.
        self->format_.reset();
        return;
    }
    spa_video_info_raw info{};
    std::optional<NodePixelFormat> pixelFormat;
    if (spa_format_video_raw_parse(param, &info) >= 0) {
        pixelFormat = nodeFormatOf(info.format);
    }
    const NodeFrameFormat format{pixelFormat.value_or(NodePixelFormat::Bgra),
                                 std::int32_t(info.size.width), std::int32_t(info.size.height)};
    if (!pixelFormat || !isOffered(format)) {
        self->format_.reset();
        pw_stream_set_error(self->stream_, -EINVAL, "a format the node does not offer");
        return;
    }
    self->format_ = format;
    logger().info("Orvello Camera's PipeWire node sends %s%s", describe(format).c_str(),
                  format.pixelFormat == NodePixelFormat::Bgra ? "" : " (BT.601, limited range)");
    std::uint8_t podBuffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    const NodeFrameLayout layout = layoutOf(format);
    const spa_pod* params[] = {buildBufferParams(builder, std::int32_t(layout.size),
                                                 std::int32_t(layout.planes[0].stride)),
                               buildHeaderMetaParams(builder)};
    pw_stream_update_params(self->stream_, params, 2);
}

void PipeWireStreamConnection::onFrameSignalled(void* data, std::uint64_t /*count*/)
{
    auto* self = static_cast<PipeWireStreamConnection*>(data);
    // Without a streaming consumer, or while another node drives the graph, no cycle is started;
    // the frame stays in pendingFrame_ until it is replaced or taken by a later process callback.
    if (self->stream_ != nullptr && self->isStreaming_ && pw_stream_is_driving(self->stream_)) {
        // One graph cycle: process() copies the frame into a buffer.
        pw_stream_trigger_process(self->stream_);
    }
}

void PipeWireStreamConnection::armConfirmTimer(bool isArmed)
{
    if (confirmTimer_ == nullptr) {
        return;
    }
    timespec value{};
    timespec interval{};
    if (isArmed) {
        value.tv_nsec = 1; // at once
        interval.tv_nsec = long(kConfirmIntervalNanoseconds);
    }
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), confirmTimer_, &value, &interval, false);
}

void PipeWireStreamConnection::onConfirmTick(void* data, std::uint64_t /*expirations*/)
{
    auto* self = static_cast<PipeWireStreamConnection*>(data);
    if (self->stream_ != nullptr && self->isStreaming_ && !self->isConsumerConfirmed_ &&
        pw_stream_is_driving(self->stream_)) {
        pw_stream_trigger_process(self->stream_);
    }
}

void PipeWireStreamConnection::fillBlack(const NodeFrameFormat& format,
                                         const NodeFrameLayout& layout,
                                         std::span<std::uint8_t> destination)
{
    // Opaque black: B, G, R 0 and alpha 255; in the YUV formats (limited
    // range) luma 16 and both chroma samples 128.
    const auto fillRows = [&](const NodeFrameLayout::Plane& plane, std::size_t bytesPerRow,
                              auto fillRow) {
        for (std::size_t y = 0; y < plane.rows; ++y) {
            fillRow(destination.data() + plane.offset + y * plane.stride, bytesPerRow);
        }
    };
    const auto width = std::size_t(format.width);
    switch (format.pixelFormat) {
    case NodePixelFormat::Bgra:
        fillRows(layout.planes[0], width * 4, [](std::uint8_t* row, std::size_t bytes) {
            auto* pixels = reinterpret_cast<std::uint32_t*>(row);
            std::fill(pixels, pixels + bytes / 4, 0xFF000000u);
        });
        return;
    case NodePixelFormat::Yuy2:
        fillRows(layout.planes[0], width * 2, [](std::uint8_t* row, std::size_t bytes) {
            for (std::size_t x = 0; x + 1 < bytes; x += 2) {
                row[x] = 16;
                row[x + 1] = 128;
            }
        });
        return;
    case NodePixelFormat::I420:
    case NodePixelFormat::Nv12:
        fillRows(layout.planes[0], width,
                 [](std::uint8_t* row, std::size_t bytes) { std::memset(row, 16, bytes); });
        for (std::size_t plane = 1; plane < layout.planeCount; ++plane) {
            fillRows(layout.planes[plane], layout.planes[plane].stride,
                     [](std::uint8_t* row, std::size_t bytes) { std::memset(row, 128, bytes); });
        }
        return;
    }
}

void PipeWireStreamConnection::onProcess(void* data)
{
    static_cast<PipeWireStreamConnection*>(data)->copyFrame();
}

void PipeWireStreamConnection::copyFrame()
{
    media::SampleBufferRef frame;
    {
        MutexLock lock(frameMutex_);
        frame = std::move(pendingFrame_);
        pendingFrame_.reset();
    }
    if (stream_ == nullptr || !format_) {
        return;
    }
    // Without a frame, a black one while a consumer is yet to be confirmed.
    const bool isBlack = !frame && isStreaming_ && !isConsumerConfirmed_;
    if (!frame && !isBlack) {
        return;
    }
    if (frame && frame->imageBuffer()->pixelFormat() != media::kPixelFormat32BGRA) {
        return;
    }
    const NodeFrameLayout layout = layoutOf(*format_);
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
        // Every buffer is with the consumers: this frame is dropped. When
        // none comes back for long, one of them will never return it (also
        // before any consumer was confirmed: a consumer killed earlier can
        // keep the buffers from every later one).
        if (isStreaming_ && ++starvedFrames_ == kStarvedFrameLimit) {
            report(NodeState::Lost, "no buffer for " + std::to_string(kStarvedFrameLimit) +
                                        " frames while consumers are linked");
        }
        return;
    }
    starvedFrames_ = 0;
    const auto period = reinterpret_cast<void*>(streamingPeriod_);
    if (isStreaming_ && !isConsumerConfirmed_ && buffer->user_data == period) {
        // A buffer queued while this link runs came back: it was taken.
        isConsumerConfirmed_ = true;
        armConfirmTimer(false);
        report(NodeState::Streaming, {});
    }
    buffer->user_data = period;
    spa_buffer* spaBuffer = buffer->buffer;
    spa_data& plane = spaBuffer->datas[0];
    // One conversion (for BGRA at the output stream's size, one copy) into
    // the buffer every linked consumer reads.
    const std::span<std::uint8_t> destination{static_cast<std::uint8_t*>(plane.data), layout.size};
    const bool isWritten = plane.data != nullptr && plane.maxsize >= layout.size &&
                           (frame ? converter_.convert(*frame->imageBuffer(), *format_, destination)
                                  : (fillBlack(*format_, layout, destination), true));
    if (!isWritten) {
        plane.chunk->size = 0;
        pw_stream_queue_buffer(stream_, buffer);
        return;
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = std::int32_t(layout.planes[0].stride);
    plane.chunk->size = std::uint32_t(layout.size);
    plane.chunk->flags = 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = -1;
        header->dts_offset = 0;
        header->seq = sequence_++;
    }
    pw_stream_queue_buffer(stream_, buffer);
}

} // namespace

// Constructing the object initialises the library but connects to nothing; that waits for open().
std::unique_ptr<PipeWireConnection> createPipeWireConnection()
{
    return std::make_unique<PipeWireStreamConnection>();
}

} // namespace orvello::pipewire
