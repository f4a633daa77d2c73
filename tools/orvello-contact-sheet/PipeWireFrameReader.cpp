#include "PipeWireFrameReader.h"

#include "media/HostClock.h"
#include "pipewire/LibPipeWire.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

namespace orvello::sheet {

namespace {

// BGRA of any size and rate: the camera node offers one format, which this
// accepts as it is.
const spa_pod* buildEnumFormat(spa_pod_builder& b)
{
    const spa_rectangle smallest{1, 1};
    const spa_rectangle usual{1920, 1080};
    const spa_rectangle largest{8192, 8192};
    const spa_fraction slowest{0, 1};
    const spa_fraction usualRate{30, 1};
    const spa_fraction fastest{240, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &slowest, &fastest)));
}

} // namespace

struct PipeWireFrameReader::Callbacks {
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
};

PipeWireFrameReader::PipeWireFrameReader(std::string nodeName, int pictureWidth)
    : nodeName_(std::move(nodeName)), pictureWidth_(pictureWidth),
      streamListener_(std::make_unique<spa_hook>())
{
    pipewire::ensurePipeWireInitialised();
}

PipeWireFrameReader::~PipeWireFrameReader()
{
    stop();
}

bool PipeWireFrameReader::start(std::string* error)
{
    loop_ = pw_thread_loop_new("orvello-contact-sheet", nullptr);
    context_ =
        loop_ != nullptr ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
        *error = std::string("cannot start a PipeWire loop: ") + std::strerror(errno);
        stop();
        return false;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        *error = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
        pw_thread_loop_unlock(loop_);
        stop();
        return false;
    }
    // Found by its name, as a conferencing program finds the camera; the
    // session manager links the two.
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, nodeName_.c_str(),
                          PW_KEY_NODE_NAME, "orvello-contact-sheet", nullptr);
    stream_ = pw_stream_new(core_, "orvello-contact-sheet", properties);
    if (stream_ == nullptr) {
        *error = std::string("cannot create a PipeWire stream: ") + std::strerror(errno);
        pw_thread_loop_unlock(loop_);
        stop();
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Callbacks::onStateChanged;
        e.param_changed = &Callbacks::onParamChanged;
        e.process = &Callbacks::onProcess;
        return e;
    }();
    pw_stream_add_listener(stream_, streamListener_.get(), &events, this);
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
    const spa_pod* params[] = {buildEnumFormat(builder)};
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    if (connected < 0) {
        *error = std::string("cannot connect the stream: ") + std::strerror(-connected);
        stop();
        return false;
    }
    return true;
}

void PipeWireFrameReader::stop()
{
    if (loop_ == nullptr) {
        return;
    }
    // With the loop lock held no callback runs; without the listener none
    // comes afterwards.
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
        spa_hook_remove(streamListener_.get());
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

std::vector<ReceivedFrame> PipeWireFrameReader::takeFrames()
{
    MutexLock lock(frameMutex_);
    return std::move(frames_);
}

std::size_t PipeWireFrameReader::frameCount() const
{
    MutexLock lock(frameMutex_);
    return frames_.size();
}

std::string PipeWireFrameReader::streamError() const
{
    MutexLock lock(frameMutex_);
    return streamError_;
}

void PipeWireFrameReader::Callbacks::onStateChanged(void* data, pw_stream_state,
                                                    pw_stream_state state, const char* error)
{
    auto* self = static_cast<PipeWireFrameReader*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        MutexLock lock(self->frameMutex_);
        self->streamError_ = error != nullptr ? error : "the stream failed";
    }
}

void PipeWireFrameReader::Callbacks::onParamChanged(void* data, std::uint32_t id,
                                                    const spa_pod* param)
{
    auto* self = static_cast<PipeWireFrameReader*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.format != SPA_VIDEO_FORMAT_BGRA) {
        self->width_ = 0;
        self->height_ = 0;
        return;
    }
    self->width_ = int(info.size.width);
    self->height_ = int(info.size.height);
}

void PipeWireFrameReader::Callbacks::onProcess(void* data)
{
    auto* self = static_cast<PipeWireFrameReader*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) {
        return;
    }
    const std::uint64_t received = media::HostClock::nowNanoseconds();
    const spa_data& plane = buffer->buffer->datas[0];
    const int width = self->width_;
    const int height = self->height_;
    const std::size_t stride = plane.chunk != nullptr && plane.chunk->stride > 0
                                   ? std::size_t(plane.chunk->stride)
                                   : std::size_t(width) * 4;
    // A frame that does not fill its buffer (an empty chunk, a format not
    // yet known) is not a picture.
    if (plane.data != nullptr && width > 0 && height > 0 && stride >= std::size_t(width) * 4 &&
        plane.chunk != nullptr &&
        plane.chunk->size >= stride * std::size_t(height - 1) + std::size_t(width) * 4 &&
        plane.chunk->offset + plane.chunk->size <= plane.maxsize) {
        const cv::Mat frame(height, width, CV_8UC4,
                            static_cast<std::uint8_t*>(plane.data) + plane.chunk->offset, stride);
        const int reducedHeight = std::max(
            1, int(std::lround(double(self->pictureWidth_) * double(height) / double(width))));
        cv::Mat reduced;
        cv::resize(frame, reduced, cv::Size(self->pictureWidth_, reducedHeight), 0, 0,
                   cv::INTER_AREA);
        MutexLock lock(self->frameMutex_);
        self->frames_.push_back({received, width, height, std::move(reduced)});
    }
    pw_stream_queue_buffer(self->stream_, buffer);
}

} // namespace orvello::sheet
