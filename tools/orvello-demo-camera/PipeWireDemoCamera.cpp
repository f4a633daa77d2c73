// The demo camera as a PipeWire camera node: a pw_stream in output
// direction that drives its own graph from a timer at the camera's rate.
// Each frame is rendered in BGRA and converted into the buffer PipeWire
// hands out: libyuv for the YUV formats (BT.601, limited range, as webcams
// send), libjpeg-turbo for MJPEG (4:2:2, as UVC webcams send).

#include "PipeWireDemoCamera.h"

#include "media/HostClock.h"
#include "media/PixelBuffer.h"

#include <cstdio>
#include <cstring>

#ifdef ORVELLO_HAVE_PIPEWIRE

#include "pipewire/LibPipeWire.h"

#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#endif

namespace orvello::demo {

std::optional<PipeWireDemoFormat> parsePipeWireDemoFormat(std::string_view text)
{
    if (text == "bgra") {
        return PipeWireDemoFormat::Bgra;
    }
    if (text == "yuy2") {
        return PipeWireDemoFormat::Yuy2;
    }
    if (text == "nv12") {
        return PipeWireDemoFormat::Nv12;
    }
    if (text == "i420") {
        return PipeWireDemoFormat::I420;
    }
    if (text == "mjpeg") {
        return PipeWireDemoFormat::Mjpeg;
    }
    return std::nullopt;
}

#ifndef ORVELLO_HAVE_PIPEWIRE

std::unique_ptr<PipeWireDemoCamera> PipeWireDemoCamera::create(std::unique_ptr<DemoCamera>,
                                                               const DemoCameraOptions&,
                                                               const PipeWireDemoOptions&)
{
    std::fprintf(stderr, "orvello-demo-camera: this build has no PipeWire\n");
    return nullptr;
}

#else

namespace {

// What one frame of the format takes in the buffer: the row length of the
// first plane and the whole frame (the largest possible JPEG for MJPEG).
struct FrameGeometry {
    std::uint32_t stride = 0;
    std::uint32_t size = 0;
};

FrameGeometry geometryOf(PipeWireDemoFormat format, int width, int height)
{
    const auto w = std::uint32_t(width);
    const auto h = std::uint32_t(height);
    switch (format) {
    case PipeWireDemoFormat::Bgra:
        return {w * 4, w * 4 * h};
    case PipeWireDemoFormat::Yuy2:
        return {w * 2, w * 2 * h};
    case PipeWireDemoFormat::Nv12:
    case PipeWireDemoFormat::I420:
        return {w, w * h + w * h / 2};
    case PipeWireDemoFormat::Mjpeg:
        return {0, std::uint32_t(tjBufSize(width, height, TJSAMP_422))};
    }
    return {};
}

spa_video_format spaFormatOf(PipeWireDemoFormat format)
{
    switch (format) {
    case PipeWireDemoFormat::Bgra:
        return SPA_VIDEO_FORMAT_BGRA;
    case PipeWireDemoFormat::Yuy2:
        return SPA_VIDEO_FORMAT_YUY2;
    case PipeWireDemoFormat::Nv12:
        return SPA_VIDEO_FORMAT_NV12;
    case PipeWireDemoFormat::I420:
        return SPA_VIDEO_FORMAT_I420;
    case PipeWireDemoFormat::Mjpeg:
        return SPA_VIDEO_FORMAT_ENCODED;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

class PipeWireDemoCameraImpl final : public PipeWireDemoCamera {
public:
    PipeWireDemoCameraImpl(std::unique_ptr<DemoCamera> camera,
                           const DemoCameraOptions& cameraOptions,
                           const PipeWireDemoOptions& options)
        : camera_(std::move(camera)), cameraOptions_(cameraOptions), options_(options),
          geometry_(geometryOf(options.format, cameraOptions.width, cameraOptions.height))
    {
    }
    ~PipeWireDemoCameraImpl() override { stop(); }

    bool start() override;
    void stop() override;

private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onTimer(void* data, std::uint64_t expirations);

    const spa_pod* buildFormat(spa_pod_builder& builder) const;
    bool fill(std::uint8_t* data, std::uint32_t maxSize, std::uint32_t* size);
    void fail(const std::string& text);

    std::unique_ptr<DemoCamera> camera_;
    DemoCameraOptions cameraOptions_;
    PipeWireDemoOptions options_;
    FrameGeometry geometry_;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    spa_hook streamListener_{};

    // The loop thread's, or the main thread's with the loop lock held.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::string error_;
    std::uint64_t frameCounter_ = 0;
    std::uint64_t sequence_ = 0;
    media::PixelBufferRef scratch_; // the rendered frame, BGRA
    tjhandle compressor_ = nullptr;
};

const spa_pod* PipeWireDemoCameraImpl::buildFormat(spa_pod_builder& builder) const
{
    // Built property by property: the format-utils helpers read their
    // variadic arguments wrongly when compiled as C++.
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    if (options_.format == PipeWireDemoFormat::Mjpeg) {
        spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_mjpg);
    } else {
        spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&builder, spaFormatOf(options_.format));
        if (options_.format != PipeWireDemoFormat::Bgra) {
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_colorMatrix, 0);
            spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_MATRIX_BT601);
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_colorRange, 0);
            spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_RANGE_16_235);
        }
    }
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&builder, std::uint32_t(cameraOptions_.width),
                              std::uint32_t(cameraOptions_.height));
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&builder, std::uint32_t(cameraOptions_.framesPerSecond), 1);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

bool PipeWireDemoCameraImpl::start()
{
    pipewire::ensurePipeWireInitialised();
    scratch_ = media::PixelBuffer::create(cameraOptions_.width, cameraOptions_.height,
                                          media::kPixelFormat32BGRA);
    if (!scratch_) {
        fail("cannot make the frames");
        return false;
    }
    if (options_.format == PipeWireDemoFormat::Mjpeg) {
        compressor_ = tjInitCompress();
        if (compressor_ == nullptr) {
            fail("cannot create a JPEG compressor");
            return false;
        }
    }
    loop_ = pw_thread_loop_new("demo-camera-pw", nullptr);
    context_ =
        loop_ != nullptr ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
        fail("cannot start a PipeWire loop");
        return false;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        pw_thread_loop_unlock(loop_);
        fail("no PipeWire daemon answers");
        return false;
    }
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CATEGORY,
        "Capture", PW_KEY_NODE_NAME, options_.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        cameraOptions_.name.c_str(), PW_KEY_NODE_NICK, cameraOptions_.name.c_str(),
        PW_KEY_MEDIA_NAME, cameraOptions_.name.c_str(), nullptr);
    if (!options_.v4l2Path.empty()) {
        pw_properties_set(properties, "api.v4l2.path", options_.v4l2Path.c_str());
    }
    stream_ = pw_stream_new(core_, cameraOptions_.name.c_str(), properties);
    if (stream_ == nullptr) {
        pw_thread_loop_unlock(loop_);
        fail("cannot create the camera node");
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events value{};
        value.version = PW_VERSION_STREAM_EVENTS;
        value.state_changed = &PipeWireDemoCameraImpl::onStateChanged;
        value.param_changed = &PipeWireDemoCameraImpl::onParamChanged;
        value.process = &PipeWireDemoCameraImpl::onProcess;
        return value;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &events, this);

    timer_ =
        pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &PipeWireDemoCameraImpl::onTimer, this);
    const long interval = 1'000'000'000L / cameraOptions_.framesPerSecond;
    timespec first{0, 1};
    timespec period{interval / 1'000'000'000L, interval % 1'000'000'000L};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &period, false);

    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    const spa_pod* params[] = {buildFormat(builder)};
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    // Published once the node is in the graph: the stream pauses then.
    while (connected >= 0 && state_ != PW_STREAM_STATE_PAUSED &&
           state_ != PW_STREAM_STATE_STREAMING && state_ != PW_STREAM_STATE_ERROR) {
        if (pw_thread_loop_timed_wait(loop_, 10) != 0) {
            break;
        }
    }
    const bool isPublished =
        state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING;
    const std::string error = error_;
    pw_thread_loop_unlock(loop_);
    if (!isPublished) {
        fail("the camera node was not published" + (error.empty() ? "" : ": " + error));
        return false;
    }
    return true;
}

void PipeWireDemoCameraImpl::fail(const std::string& text)
{
    std::fprintf(stderr, "orvello-demo-camera: %s\n", text.c_str());
    stop();
}

void PipeWireDemoCameraImpl::stop()
{
    if (loop_ != nullptr) {
        pw_thread_loop_lock(loop_);
        if (timer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
            timer_ = nullptr;
        }
        if (stream_ != nullptr) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) {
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
    }
    if (compressor_ != nullptr) {
        tjDestroy(compressor_);
        compressor_ = nullptr;
    }
}

void PipeWireDemoCameraImpl::onStateChanged(void* data, pw_stream_state /*old*/,
                                            pw_stream_state state, const char* error)
{
    auto* self = static_cast<PipeWireDemoCameraImpl*>(data);
    self->state_ = state;
    if (state == PW_STREAM_STATE_ERROR && error != nullptr) {
        self->error_ = error;
        std::fprintf(stderr, "orvello-demo-camera: the camera node failed: %s\n", error);
    }
    pw_thread_loop_signal(self->loop_, false);
}

void PipeWireDemoCameraImpl::onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<PipeWireDemoCameraImpl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    std::uint8_t podBuffer[512];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    const spa_pod* params[] = {pipewire::buildBufferParams(builder,
                                                           std::int32_t(self->geometry_.size),
                                                           std::int32_t(self->geometry_.stride)),
                               pipewire::buildHeaderMetaParams(builder)};
    pw_stream_update_params(self->stream_, params, 2);
}

void PipeWireDemoCameraImpl::onTimer(void* data, std::uint64_t /*expirations*/)
{
    auto* self = static_cast<PipeWireDemoCameraImpl*>(data);
    // The scene runs on whether anybody watches; frames are made only then.
    ++self->frameCounter_;
    if (self->stream_ != nullptr && self->state_ == PW_STREAM_STATE_STREAMING &&
        pw_stream_is_driving(self->stream_)) {
        pw_stream_trigger_process(self->stream_);
    }
}

void PipeWireDemoCameraImpl::onProcess(void* data)
{
    auto* self = static_cast<PipeWireDemoCameraImpl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) {
        return; // every buffer is with the consumers: this frame is dropped
    }
    spa_buffer* spaBuffer = buffer->buffer;
    spa_data& plane = spaBuffer->datas[0];
    std::uint32_t size = 0;
    if (plane.data == nullptr ||
        !self->fill(static_cast<std::uint8_t*>(plane.data), plane.maxsize, &size)) {
        size = 0;
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = std::int32_t(self->geometry_.stride);
    plane.chunk->size = size;
    plane.chunk->flags = size == 0 ? SPA_CHUNK_FLAG_CORRUPTED : 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = media::HostClock::now().nanoseconds();
        header->dts_offset = 0;
        header->seq = self->sequence_++;
    }
    pw_stream_queue_buffer(self->stream_, buffer);
}

bool PipeWireDemoCameraImpl::fill(std::uint8_t* data, std::uint32_t maxSize, std::uint32_t* size)
{
    media::PixelBuffer& frame = *scratch_;
    if (maxSize < (options_.format == PipeWireDemoFormat::Mjpeg ? 1024 : geometry_.size) ||
        !camera_->render(frameCounter_, frame)) {
        return false;
    }
    const int width = frame.width();
    const int height = frame.height();
    const auto* source = frame.baseAddress();
    const int sourceStride = int(frame.bytesPerRow());
    const int stride = int(geometry_.stride);
    switch (options_.format) {
    case PipeWireDemoFormat::Bgra:
        for (int row = 0; row < height; ++row) {
            std::memcpy(data + std::size_t(row) * geometry_.stride,
                        source + std::size_t(row) * frame.bytesPerRow(), geometry_.stride);
        }
        break;
    case PipeWireDemoFormat::Yuy2:
        libyuv::ARGBToYUY2(source, sourceStride, data, stride, width, height);
        break;
    case PipeWireDemoFormat::Nv12:
        libyuv::ARGBToNV12(source, sourceStride, data, stride,
                           data + std::size_t(stride) * std::size_t(height), stride, width, height);
        break;
    case PipeWireDemoFormat::I420: {
        std::uint8_t* u = data + std::size_t(stride) * std::size_t(height);
        std::uint8_t* v = u + std::size_t(stride / 2) * std::size_t(height / 2);
        libyuv::ARGBToI420(source, sourceStride, data, stride, u, stride / 2, v, stride / 2, width,
                           height);
        break;
    }
    case PipeWireDemoFormat::Mjpeg: {
        unsigned char* jpeg = data;
        unsigned long jpegSize = maxSize;
        if (tjCompress2(compressor_, source, width, sourceStride, height, TJPF_BGRA, &jpeg,
                        &jpegSize, TJSAMP_422, 85, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
            return false;
        }
        *size = std::uint32_t(jpegSize);
        return true;
    }
    }
    *size = geometry_.size;
    return true;
}

} // namespace

std::unique_ptr<PipeWireDemoCamera>
PipeWireDemoCamera::create(std::unique_ptr<DemoCamera> camera,
                           const DemoCameraOptions& cameraOptions,
                           const PipeWireDemoOptions& options)
{
    if (!camera) {
        return nullptr;
    }
    return std::make_unique<PipeWireDemoCameraImpl>(std::move(camera), cameraOptions, options);
}

#endif

} // namespace orvello::demo
