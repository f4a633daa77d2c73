// Orvello Camera read through PipeWire: ExtensionSinkConnector -> the
// extension process -> its PipeWire node -> a PipeWire consumer in this
// process.
//
// Prints, with the number of processors:
//  - latency from the application's send() to the consumer's process
//    callback, p50 / p99 / max, at 1920 x 1080 BGRA and 30 frames per second
//    (the send time travels in the frame's first bytes);
//  - CPU time of the extension process per frame (/proc/<pid>/stat utime +
//    stime) without a consumer, with one consumer of each format and size
//    asked for (BGRA 1080p is the node's copy, the others its conversion),
//    and with two consumers at once: the second accepts several formats
//    and shares the first one's;
//  - consumer arrival (stream connect) -> consumer-active "1" and departure
//    (stream destroyed) -> "0", over several rounds.

#include "ChildProcess.h"
#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "foundation/Log.h"
#include "link/ExtensionSinkConnector.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"
#include "pipewire/LibPipeWire.h"
#include "pipewire/NodeFrameFormat.h"
#include "pipewire/PipeWireCameraNode.h"
#include "shared/CommonConfig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pipewire::NodeFrameFormat;
using pipewire::NodePixelFormat;

// What a consumer asks for: one format and size, or (nothing) every
// format the node offers at any size, as a program that accepts several.
using Request = std::optional<NodeFrameFormat>;

// Builds a fresh view for each call, so each poll reads the property anew. A failed read gives
// "?", which matches neither "1" nor "0", so millisecondsUntil() simply keeps polling.
std::string consumerActive(cmio::ObjectID device)
{
    return cmio::HardwareView(*cmio::HardwareCalls::system())
        .stringProperty(device, cmio::globalProperty(CommonConfig::consumerActiveSelector))
        .valueOr("?");
}

// A PipeWire consumer of the node, as a conferencing program would be one.
class Consumer {
public:
    // The loop thread is started first, and the connection is then made under the loop's lock,
    // because PipeWire objects may only be touched from the loop thread or with that lock held. If
    // no daemon answers, core_ stays null; callers must check isConnectedToDaemon() before
    // connect().
    Consumer()
    {
        loop_ = pw_thread_loop_new("bench-consumer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        pw_thread_loop_unlock(loop_);
    }
    // Tears down in reverse order of creation: stream, core, loop thread, context, loop.
    ~Consumer()
    {
        disconnect();
        pw_thread_loop_lock(loop_);
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
        }
        // The lock has to be released before the stop, which joins the loop thread; that thread
        // needs the lock to finish its iteration.
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    bool isConnectedToDaemon() const { return core_ != nullptr; }

    void connect(const Request& request)
    {
        pw_thread_loop_lock(loop_);
        const std::string target(pipewire::kNodeName);
        stream_ = pw_stream_new(core_, "orvello-pipewire-bench",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                  PW_KEY_TARGET_OBJECT, target.c_str(), nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = &Consumer::onProcess;
            e.param_changed = &Consumer::onParamChanged;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t buffer[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof(buffer));
        spa_pod_frame object;
        spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        if (request) {
            spa_pod_builder_id(&b, pipewire::spaVideoFormatOf(request->pixelFormat));
            spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
            spa_pod_builder_rectangle(&b, std::uint32_t(request->width),
                                      std::uint32_t(request->height));
        } else {
            spa_pod_frame formats;
            spa_pod_builder_push_choice(&b, &formats, SPA_CHOICE_Enum, 0);
            spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_I420);
            for (const NodePixelFormat pixelFormat : pipewire::kNodePixelFormats) {
                spa_pod_builder_id(&b, pipewire::spaVideoFormatOf(pixelFormat));
            }
            spa_pod_builder_pop(&b, &formats);
        }
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
        pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        pw_thread_loop_unlock(loop_);
    }
    void disconnect()
    {
        pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
    }

    // The format the node sends this consumer (loop thread; read once frames arrive).
    std::optional<NodeFrameFormat> format() const
    {
        std::lock_guard lock(mutex_);
        return format_;
    }
    std::uint64_t wrongSizes() const { return wrongSizes_.load(); }

    // Hands over the latencies in nanoseconds and leaves the list empty, so calling it and
    // dropping the result discards a warm-up. frames_ is not reset; run() takes differences of it
    // instead.
    std::vector<std::int64_t> takeLatencies()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(latencies_, {});
    }
    std::uint64_t frames() const { return frames_.load(); }

private:
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Consumer*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        for (const NodePixelFormat pixelFormat : pipewire::kNodePixelFormats) {
            if (pipewire::spaVideoFormatOf(pixelFormat) == info.format) {
                std::lock_guard lock(self->mutex_);
                self->format_ = NodeFrameFormat{pixelFormat, std::int32_t(info.size.width),
                                                std::int32_t(info.size.height)};
                self->frameSize_ = pipewire::layoutOf(*self->format_).size;
                self->isStamped_ = pixelFormat == NodePixelFormat::Bgra &&
                                   info.size.width == std::uint32_t(pipewire::kWidth) &&
                                   info.size.height == std::uint32_t(pipewire::kHeight);
            }
        }
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<Consumer*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) {
            return;
        }
        const auto now = std::int64_t(media::HostClock::nowNanoseconds());
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data != nullptr && plane.chunk->size >= sizeof(std::int64_t)) {
            std::lock_guard lock(self->mutex_);
            if (plane.chunk->size != self->frameSize_) {
                ++self->wrongSizes_;
            }
            // The send time survives only the unconverted copy.
            if (self->isStamped_) {
                std::int64_t sentAt = 0;
                std::memcpy(&sentAt,
                            static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset,
                            sizeof(sentAt));
                self->latencies_.push_back(now - sentAt);
            }
            ++self->frames_;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    mutable std::mutex mutex_;
    std::vector<std::int64_t> latencies_;
    std::optional<NodeFrameFormat> format_;
    std::size_t frameSize_ = 0;
    bool isStamped_ = false;
    std::atomic<std::uint64_t> frames_ = 0;
    std::atomic<std::uint64_t> wrongSizes_ = 0;
};

// Picks the nearest rank in the sorted values, with no interpolation, and converts nanoseconds to
// milliseconds. With 10 values, 0.5 gives int(4.5 + 0.5) = 5, the sixth smallest, and 1.0 gives
// int(9.5) = 9, the largest. An empty list gives 0.
double percentileMs(std::vector<std::int64_t> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5));
    return double(values[index]) / 1e6;
}

// Sends stamped frames at 30 per second while it lives.
class Sender {
public:
    // The pool must exist before the thread starts, since run() draws from it at once. The
    // connector is held by reference and must outlive the sender.
    explicit Sender(ExtensionSinkConnector& connector) : connector_(connector)
    {
        media::PixelBufferAttributes attributes;
        attributes.width = CommonConfig::defaultWidth;
        attributes.height = CommonConfig::defaultHeight;
        pool_ = media::PixelBufferPool::create(attributes);
        thread_ = std::thread([this] { run(); });
    }
    // The thread sees the flag at its next turn, so the join can wait for about one frame period.
    ~Sender()
    {
        isRunning_ = false;
        thread_.join();
    }
    // Counts the frames that send() accepted, not the attempts.
    std::uint64_t sent() const { return sent_.load(); }

private:
    void run()
    {
        auto next = Clock::now();
        while (isRunning_) {
            std::this_thread::sleep_until(next);
            // The next deadline is derived from the previous one, not from the current time, so
            // the work per frame does not slow the rate. At 30 frames per second the step is
            // 1,000,000 / 30 = 33,333 microseconds; after a delay, overdue frames follow without
            // sleeping until the schedule is met.
            next += std::chrono::microseconds(1'000'000 / CommonConfig::defaultFps);
            auto frame = pool_->createPixelBuffer();
            // With no buffer to be had from the pool, this turn is skipped and the schedule goes
            // on.
            if (!frame) {
                continue;
            }
            const auto now = std::int64_t(media::HostClock::nowNanoseconds());
            // The stamp overwrites the first 8 bytes, which are two BGRA pixels. It is taken
            // before send(), so the time spent in send() is part of the latency.
            std::memcpy(frame->baseAddress(), &now, sizeof(now));
            if (connector_.send(frame)) {
                ++sent_;
            }
        }
    }

    ExtensionSinkConnector& connector_;
    media::PixelBufferPoolRef pool_;
    std::atomic<bool> isRunning_ = true;
    std::atomic<std::uint64_t> sent_ = 0;
    std::thread thread_;
};

// Time until the property reads the value, polled every 0.2 ms.
double millisecondsUntil(cmio::ObjectID device, const std::string& value, Clock::time_point since)
{
    const auto deadline = since + 5s;
    while (Clock::now() < deadline) {
        if (consumerActive(device) == value) {
            return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
        }
        std::this_thread::sleep_for(200us);
    }
    return -1;
}

int run(double seconds, int rounds)
{
    setLogSink([](const std::string& category, LogLevel level, const std::string& message) {
        if (level == LogLevel::Error) {
            std::fprintf(stderr, "error: %s: %s\n", category.c_str(), message.c_str());
        }
    });
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr ||
        !std::filesystem::exists(std::filesystem::path(runtime) / "pipewire-0")) {
        std::fprintf(stderr,
                     "orvello-pipewire-bench: no PipeWire session; run it as\n"
                     "  scripts/lib/pipewire-session.sh build/bin/orvello-pipewire-bench\n");
        return 2;
    }
    pipewire::ensurePipeWireInitialised();

    bench::ChildProcess extension({ORVELLO_EXTENSION_PATH});
    ExtensionSinkConnector connector;
    cmio::ObjectID device = 0;
    const auto deadline = Clock::now() + 10s;
    while ((device = connector.findDevice(CommonConfig::cameraExtensionDeviceName)) == 0 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (device == 0 || !connector.connect(CommonConfig::cameraExtensionDeviceName)) {
        std::fprintf(stderr, "orvello-pipewire-bench: the extension did not come up\n");
        return 1;
    }
    // Let the bridge publish its node.
    std::this_thread::sleep_for(1s);

    Consumer consumer;
    Consumer second;
    if (!consumer.isConnectedToDaemon() || !second.isConnectedToDaemon()) {
        std::fprintf(stderr, "orvello-pipewire-bench: cannot connect to PipeWire\n");
        return 1;
    }
    Sender sender(connector);

    // Without a consumer: what the extension spends on frames nobody reads.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t idleSentBefore = sender.sent();
    const double idleCpuBefore = extension.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double idleCpu = extension.cpuSeconds() - idleCpuBefore;
    const std::uint64_t idleFrames = sender.sent() - idleSentBefore;

    struct Phase {
        Request first;
        bool hasSecond = false; // a second consumer that accepts several formats
    };
    const Phase phases[] = {
        {NodeFrameFormat{NodePixelFormat::Bgra, 1920, 1080}},
        {NodeFrameFormat{NodePixelFormat::I420, 1280, 720}},
        {NodeFrameFormat{NodePixelFormat::Nv12, 1280, 720}},
        {NodeFrameFormat{NodePixelFormat::Yuy2, 1280, 720}},
        {NodeFrameFormat{NodePixelFormat::Bgra, 1280, 720}},
        {NodeFrameFormat{NodePixelFormat::I420, 1920, 1080}},
        {NodeFrameFormat{NodePixelFormat::I420, 640, 480}},
        {NodeFrameFormat{NodePixelFormat::I420, 640, 360}},
        {NodeFrameFormat{NodePixelFormat::Bgra, 1920, 1080}, true},
        {NodeFrameFormat{NodePixelFormat::I420, 1280, 720}, true},
    };
    std::vector<std::string> lines;
    std::vector<std::int64_t> latencies;
    for (const Phase& phase : phases) {
        consumer.connect(phase.first);
        if (millisecondsUntil(device, "1", Clock::now()) < 0) {
            std::fprintf(stderr, "orvello-pipewire-bench: the consumer never became active\n");
            return 1;
        }
        if (phase.hasSecond) {
            std::this_thread::sleep_for(300ms);
            second.connect(std::nullopt);
        }
        std::this_thread::sleep_for(1s);
        consumer.takeLatencies();
        const std::uint64_t framesBefore = consumer.frames();
        const std::uint64_t secondBefore = second.frames();
        const double cpuBefore = extension.cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = extension.cpuSeconds() - cpuBefore;
        const std::uint64_t frames = consumer.frames() - framesBefore;
        const std::uint64_t secondFrames = second.frames() - secondBefore;
        const auto got = consumer.format();
        const auto secondGot = second.format();
        if (latencies.empty()) {
            latencies = consumer.takeLatencies();
        }
        char line[256];
        std::snprintf(line, sizeof(line), "%-28s %-16s %6.3f ms  (%llu frames%s)",
                      phase.hasSecond ? (pipewire::describe(*phase.first) + " + any").c_str()
                                      : pipewire::describe(*phase.first).c_str(),
                      got ? pipewire::describe(*got).c_str() : "nothing",
                      frames > 0 ? cpu * 1000.0 / double(frames) : 0.0,
                      static_cast<unsigned long long>(frames),
                      phase.hasSecond
                          ? (", second got " +
                             (secondGot ? pipewire::describe(*secondGot) : std::string("nothing")) +
                             ", " + std::to_string(secondFrames) + " frames")
                                .c_str()
                          : "");
        lines.emplace_back(line);
        second.disconnect();
        consumer.disconnect();
        millisecondsUntil(device, "0", Clock::now());
        // The node renegotiates once it is idle.
        std::this_thread::sleep_for(300ms);
    }
    if (consumer.wrongSizes() + second.wrongSizes() > 0) {
        std::fprintf(stderr, "orvello-pipewire-bench: %llu frames of the wrong size\n",
                     static_cast<unsigned long long>(consumer.wrongSizes() + second.wrongSizes()));
        return 1;
    }

    // Arrival and departure.
    std::vector<std::int64_t> arrivals;
    std::vector<std::int64_t> departures;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(300ms);
        const auto connected = Clock::now();
        consumer.connect(NodeFrameFormat{NodePixelFormat::Bgra, 1920, 1080});
        const double arrival = millisecondsUntil(device, "1", connected);
        std::this_thread::sleep_for(300ms);
        const auto left = Clock::now();
        consumer.disconnect();
        const double departure = millisecondsUntil(device, "0", left);
        if (arrival < 0 || departure < 0) {
            std::fprintf(stderr, "orvello-pipewire-bench: round %d did not change the property\n",
                         round);
            return 1;
        }
        arrivals.push_back(std::int64_t(arrival * 1e6));
        departures.push_back(std::int64_t(departure * 1e6));
    }

    std::string loadAverage;
    {
        std::ifstream file("/proc/loadavg");
        std::getline(file, loadAverage);
    }
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof(affinity), &affinity);
    std::printf(
        "orvello-pipewire-bench: %ld processors online, %d usable by this process, load %s\n",
        sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&affinity), loadAverage.c_str());
    std::printf("1920x1080 BGRA sent at %d frames/s, %.0f s per phase\n", CommonConfig::defaultFps,
                seconds);
    std::printf("send -> PipeWire consumer latency (BGRA 1920x1080): p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%zu frames)\n",
                percentileMs(latencies, 0.5), percentileMs(latencies, 0.99),
                percentileMs(latencies, 1.0), latencies.size());
    std::printf("extension CPU per frame, no consumer: %.3f ms (%llu frames)\n",
                idleFrames > 0 ? idleCpu * 1000.0 / double(idleFrames) : 0.0,
                static_cast<unsigned long long>(idleFrames));
    std::printf("extension CPU per frame by consumer request (asked / sent):\n");
    for (const auto& line : lines) {
        std::printf("  %s\n", line.c_str());
    }
    std::printf("consumer arrival -> consumer-active \"1\": p50 %.1f ms, max %.1f ms (%d rounds)\n",
                percentileMs(arrivals, 0.5), percentileMs(arrivals, 1.0), rounds);
    std::printf("consumer departure -> consumer-active \"0\": p50 %.1f ms, max %.1f ms\n",
                percentileMs(departures, 0.5), percentileMs(departures, 1.0));
    return 0;
}

} // namespace
} // namespace orvello

int main(int argc, char** argv)
{
    double seconds = 5;
    int rounds = 10;
    // Options come as name and value pairs, hence the step of two. Text that is not a number
    // parses as 0 and is raised to the minimum of 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: orvello-pipewire-bench [--seconds N] [--rounds N]\n");
            return 2;
        }
    }
    return orvello::run(seconds, rounds);
}
