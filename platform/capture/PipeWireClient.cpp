// PipeWire camera nodes over libpipewire: the registry read once (the node
// source) or watched (the node watcher), and a capture stream in input
// direction linked to one camera node (the device connection). Frames are
// converted on PipeWire's loop thread into BGRA sample buffers.

#include "capture/FrameConverter.h"
#include "capture/PipeWireCameras.h"
#include "capture/PipeWireFormatChoice.h"
#include "capture/V4L2FormatChoice.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"
#include "pipewire/LibPipeWire.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/dma-buf.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "PipeWire");
    return logger;
}

// How long a registry read or a stream's negotiation may take.
constexpr int kAnswerSeconds = 2;
constexpr int kNegotiationSeconds = 5;
// How often the watcher tries again while no daemon answers.
constexpr long kReconnectMilliseconds = 1000;

std::string quoted(const std::string& name)
{
    return "\u201c" + name + "\u201d";
}

PipeWireProperties propertiesOf(const spa_dict* dict)
{
    PipeWireProperties properties;
    if (dict == nullptr) {
        return properties;
    }
    const spa_dict_item* item = nullptr;
    spa_dict_for_each(item, dict)
    {
        if (item->key != nullptr && item->value != nullptr) {
            properties.emplace(item->key, item->value);
        }
    }
    return properties;
}

// A thread loop with a context and, once connected, a core.
class Client {
public:
    Client() { pipewire::ensurePipeWireInitialised(); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the loop; the core is connected with the loop lock held.
    bool start(const char* name)
    {
        loop_ = pw_thread_loop_new(name, nullptr);
        context_ =
            loop_ != nullptr ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
        if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
            close();
            return false;
        }
        return true;
    }

    // With the loop lock held. Nothing when no daemon answers.
    pw_core* connect()
    {
        if (core_ == nullptr) {
            core_ = pw_context_connect(context_, nullptr, 0);
        }
        return core_;
    }

    // With the loop lock held.
    void disconnect()
    {
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
    }

    void lock() { pw_thread_loop_lock(loop_); }
    void unlock() { pw_thread_loop_unlock(loop_); }
    void signal() { pw_thread_loop_signal(loop_, false); }
    // With the loop lock held: false when the time is up.
    bool waitOnce(int seconds) { return pw_thread_loop_timed_wait(loop_, seconds) == 0; }

    // Disconnects and stops the loop thread (joined).
    void close()
    {
        if (loop_ == nullptr) {
            return;
        }
        lock();
        disconnect();
        unlock();
        pw_thread_loop_stop(loop_);
        if (context_ != nullptr) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
};

// The nodes of a registry, read up to a round trip. A registry global
// carries a few of a node's properties only (its name and class, not the
// api.* and device.* ones), so each video source node is bound and its
// properties are taken from its info. Lives on the loop thread, or with the
// loop lock held.
class RegistryReader {
public:
    using Changed = std::function<void()>;

    explicit RegistryReader(Client& client, Changed changed = {})
        : client_(client), changed_(std::move(changed))
    {
    }
    ~RegistryReader() { detach(); }
    RegistryReader(const RegistryReader&) = delete;
    RegistryReader& operator=(const RegistryReader&) = delete;

    // With the loop lock held and the core connected.
    void attach()
    {
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = &RegistryReader::onGlobal;
            events.global_remove = &RegistryReader::onGlobalRemove;
            return events;
        }();
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = &RegistryReader::onDone;
            events.error = &RegistryReader::onError;
            return events;
        }();
        registry_ = pw_core_get_registry(client_.core(), PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        pw_core_add_listener(client_.core(), &coreListener_, &coreEvents, this);
        pendingSync_ = pw_core_sync(client_.core(), PW_ID_CORE, 0);
    }

    // With the loop lock held.
    void detach()
    {
        for (auto& [id, node] : nodes_) {
            if (node->proxy != nullptr) {
                spa_hook_remove(&node->listener);
                pw_proxy_destroy(node->proxy);
            }
        }
        nodes_.clear();
        if (registry_ != nullptr) {
            spa_hook_remove(&registryListener_);
            spa_hook_remove(&coreListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        phase_ = Phase::Globals;
        hasFailed_ = false;
    }

    // With the loop lock held: waits until every node present has been
    // announced; false when the daemon failed or did not answer in time.
    bool waitForCompleteness(int seconds)
    {
        for (int waited = 0; !isComplete() && !hasFailed_ && waited < seconds; ++waited) {
            client_.waitOnce(1);
        }
        return isComplete() && !hasFailed_;
    }

    bool isComplete() const { return phase_ == Phase::Complete; }

    // The bound proxy of a video source node, for its params; nothing for
    // other nodes.
    pw_proxy* proxyOf(std::uint32_t id) const
    {
        const auto it = nodes_.find(id);
        return it == nodes_.end() ? nullptr : it->second->proxy;
    }
    bool hasFailed() const { return hasFailed_; }

    std::vector<PipeWireNode> nodes() const
    {
        std::vector<PipeWireNode> result;
        for (const auto& [id, node] : nodes_) {
            result.push_back({id, node->properties});
        }
        return result;
    }

private:
    struct Node {
        RegistryReader* reader = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        PipeWireProperties properties;
    };

    // Globals until the first round trip, the bound nodes' infos until the
    // second, complete after it.
    enum class Phase { Globals, Infos, Complete };

    void notify()
    {
        if (isComplete() && changed_) {
            changed_();
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
                         const char* type, std::uint32_t /*version*/, const spa_dict* props)
    {
        auto* self = static_cast<RegistryReader*>(data);
        if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
            return;
        }
        auto node = std::make_unique<Node>();
        node->reader = self;
        node->id = id;
        node->properties = propertiesOf(props);
        const auto mediaClass = node->properties.find("media.class");
        const bool isVideoSource =
            mediaClass != node->properties.end() && mediaClass->second == "Video/Source";
        Node& stored = *node;
        self->nodes_[id] = std::move(node);
        if (isVideoSource) {
            static const pw_node_events nodeEvents = [] {
                pw_node_events events{};
                events.version = PW_VERSION_NODE_EVENTS;
                events.info = &RegistryReader::onNodeInfo;
                return events;
            }();
            stored.proxy = static_cast<pw_proxy*>(
                pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (stored.proxy != nullptr) {
                pw_proxy_add_object_listener(stored.proxy, &stored.listener, &nodeEvents, &stored);
            }
        } else {
            self->notify();
        }
    }

    static void onNodeInfo(void* data, const pw_node_info* info)
    {
        auto* node = static_cast<Node*>(data);
        if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) {
            return;
        }
        node->properties = propertiesOf(info->props);
        node->reader->notify();
    }

    static void onGlobalRemove(void* data, std::uint32_t id)
    {
        auto* self = static_cast<RegistryReader*>(data);
        const auto it = self->nodes_.find(id);
        if (it == self->nodes_.end()) {
            return;
        }
        if (it->second->proxy != nullptr) {
            spa_hook_remove(&it->second->listener);
            pw_proxy_destroy(it->second->proxy);
        }
        self->nodes_.erase(it);
        self->notify();
    }

    static void onDone(void* data, std::uint32_t id, int seq)
    {
        auto* self = static_cast<RegistryReader*>(data);
        if (id != PW_ID_CORE || seq != self->pendingSync_) {
            return;
        }
        if (self->phase_ == Phase::Globals) {
            // Every node bound so far answers with its info before this.
            self->phase_ = Phase::Infos;
            self->pendingSync_ = pw_core_sync(self->client_.core(), PW_ID_CORE, 0);
            return;
        }
        if (self->phase_ == Phase::Infos) {
            self->phase_ = Phase::Complete;
            self->notify();
            self->client_.signal();
        }
    }

    static void onError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message)
    {
        auto* self = static_cast<RegistryReader*>(data);
        if (id != PW_ID_CORE) {
            return;
        }
        if (res == -EPIPE) {
            self->hasFailed_ = true;
            if (self->changed_) {
                self->changed_();
            }
        } else {
            log().debug("PipeWire: %s (%s)", message != nullptr ? message : "",
                        std::strerror(-res));
        }
        self->client_.signal();
    }

    Client& client_;
    Changed changed_;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    spa_hook coreListener_{};
    int pendingSync_ = 0;
    Phase phase_ = Phase::Globals;
    bool hasFailed_ = false;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
};

class SystemNodeSource final : public PipeWireNodeSource {
public:
    std::vector<PipeWireNode> nodes() const override
    {
        Client client;
        if (!client.start("orvello-pw-list")) {
            return {};
        }
        client.lock();
        std::vector<PipeWireNode> result;
        if (client.connect() != nullptr) {
            RegistryReader reader(client);
            reader.attach();
            if (reader.waitForCompleteness(kAnswerSeconds)) {
                result = reader.nodes();
            }
            reader.detach();
        }
        client.unlock();
        return result;
    }
};

class RegistryWatcher final : public PipeWireNodeWatcher {
public:
    explicit RegistryWatcher(Handler handler)
        : handler_(std::move(handler)), reader_(client_, [this] { changed(); })
    {
    }

    bool start()
    {
        if (!client_.start("orvello-pw-watch")) {
            return false;
        }
        client_.lock();
        retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(client_.loop()),
                                   &RegistryWatcher::onRetry, this);
        timespec first{0, 1};
        timespec period{kReconnectMilliseconds / 1000, (kReconnectMilliseconds % 1000) * 1000000};
        pw_loop_update_timer(pw_thread_loop_get_loop(client_.loop()), retry_, &first, &period,
                             false);
        client_.unlock();
        return true;
    }

    ~RegistryWatcher() override
    {
        if (client_.loop() == nullptr) {
            return;
        }
        client_.lock();
        isClosing_ = true;
        if (retry_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(client_.loop()), retry_);
            retry_ = nullptr;
        }
        reader_.detach();
        client_.unlock();
        client_.close();
    }

private:
    // On the loop thread.
    void changed()
    {
        if (isClosing_) {
            return;
        }
        if (reader_.hasFailed()) {
            // The daemon went away: its cameras with it. The retry timer
            // connects again.
            handler_({});
            return;
        }
        handler_(reader_.nodes());
    }

    // On the loop thread, every second: connects while no daemon is there.
    static void onRetry(void* data, std::uint64_t /*expirations*/)
    {
        auto* self = static_cast<RegistryWatcher*>(data);
        if (self->client_.core() != nullptr && !self->reader_.hasFailed()) {
            return;
        }
        self->reader_.detach();
        self->client_.disconnect();
        if (self->client_.connect() != nullptr) {
            self->reader_.attach();
        }
    }

    Handler handler_;
    Client client_;
    RegistryReader reader_;
    spa_source* retry_ = nullptr;
    bool isClosing_ = false;
};

// MARK: Capture stream

// The bytes per row of a format's first plane at this width.
std::uint32_t defaultStride(spa_video_format format, std::uint32_t width)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return width * 4;
    case SPA_VIDEO_FORMAT_YUY2:
    case SPA_VIDEO_FORMAT_UYVY:
        return width * 2;
    case SPA_VIDEO_FORMAT_RGB:
    case SPA_VIDEO_FORMAT_BGR:
        return width * 3;
    default:
        return width;
    }
}

// The sizes and rates a capture stream accepts: any, preferring 1920 x 1080
// at 30 frames per second, the size the output has.
void addSizeAndRate(spa_pod_builder& b)
{
    spa_pod_frame choice;
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, std::uint32_t(media::PixelBuffer::kMaxDimension),
                              std::uint32_t(media::PixelBuffer::kMaxDimension));
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, 30, 1);
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_fraction(&b, 1000, 1);
    spa_pod_builder_pop(&b, &choice);
}

const spa_pod* buildRawFormats(spa_pod_builder& b)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    bool isFirst = true;
    for (const auto& mapping : readablePipeWireRawFormats()) {
        if (isFirst) {
            spa_pod_builder_id(&b, mapping.format); // the default
            isFirst = false;
        }
        spa_pod_builder_id(&b, mapping.format);
    }
    spa_pod_builder_pop(&b, &choice);
    addSizeAndRate(b);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* buildMjpegFormat(spa_pod_builder& b)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_mjpg);
    addSizeAndRate(b);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* buildBuffers(spa_pod_builder& b)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, 4); // one being filled, one being read, two spare
    spa_pod_builder_int(&b, 2);
    spa_pod_builder_int(&b, 16);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b,
                        (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf));
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Exactly the chosen format, size and rate (any rate when the node states
// none).
const spa_pod* buildChosenFormat(spa_pod_builder& b, spa_video_format format,
                                 const V4L2FormatChoice& choice)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    if (format == SPA_VIDEO_FORMAT_ENCODED) {
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_mjpg);
    } else {
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, format);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, choice.width, choice.height);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    if (choice.interval.isValid()) {
        spa_pod_builder_fraction(&b, choice.interval.denominator, choice.interval.numerator);
    } else {
        spa_pod_frame range;
        spa_pod_builder_push_choice(&b, &range, SPA_CHOICE_Range, 0);
        spa_pod_builder_fraction(&b, 30, 1);
        spa_pod_builder_fraction(&b, 0, 1);
        spa_pod_builder_fraction(&b, 1000, 1);
        spa_pod_builder_pop(&b, &range);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A DMA-BUF the stream did not map: mapped once, when the buffer is added.
struct DmaBufMapping {
    void* address = nullptr;
    std::size_t length = 0;
};

class PipeWireDeviceConnection final : public CaptureDeviceConnection {
public:
    PipeWireDeviceConnection(std::string nodeName, std::string localizedName)
        : nodeName_(std::move(nodeName)), localizedName_(std::move(localizedName)),
          reader_(client_, [this] { registryChanged(); })
    {
    }
    ~PipeWireDeviceConnection() override { stop(); }

    Result<void> start(Callbacks callbacks) override;
    void stop() override;

private:
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);
    static void onProcess(void* data);

    void registryChanged();
    // With the loop lock held: what the target node offers.
    std::vector<PipeWireOfferedFormat> enumerateFormats();
    static void onFormatParam(void* data, int seq, std::uint32_t id, std::uint32_t index,
                              std::uint32_t next, const spa_pod* param);
    static void onEnumerationDone(void* data, std::uint32_t id, int seq);
    void end(const char* why);
    bool acceptFormat(const spa_pod* param);
    media::PixelBufferRef convert(pw_buffer* buffer);

    std::string nodeName_;
    std::string localizedName_;
    Client client_;
    RegistryReader reader_;
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};

    // The loop thread's, or with the loop lock held.
    Callbacks callbacks_;
    bool isStarted_ = false;
    bool isTargetSeen_ = false;
    std::uint32_t targetId_ = 0;
    std::vector<PipeWireOfferedFormat> offered_;
    // EnumFormat params the node answered with, readable or not.
    int listedFormats_ = 0;
    int enumerationSync_ = -1;
    bool isEnumerated_ = false;
    bool isNegotiated_ = false;
    bool hasEnded_ = false;
    std::string failure_;
    std::uint32_t pixelFormat_ = 0; // V4L2 fourcc; 0 for BGRx / BGRA
    // How the node's YUV samples are meant: its format's colour matrix and
    // range, BT.601 limited range (a webcam's) where it says nothing.
    YuvMatrix matrix_ = YuvMatrix::Bt601;
    bool isFullRange_ = false;
    spa_video_format rawFormat_ = SPA_VIDEO_FORMAT_UNKNOWN;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    media::MediaTime duration_ = media::MediaTime::make(1, 30);
    media::PixelBufferPoolRef pool_;
    media::VideoFormatDescriptionRef description_;
    std::unique_ptr<FrameConverter> converter_;
    bool hasLoggedBadBuffer_ = false;
};

Result<void> PipeWireDeviceConnection::start(Callbacks callbacks)
{
    if (isStarted_) {
        client_.lock();
        const bool hasEnded = hasEnded_;
        client_.unlock();
        if (!hasEnded) {
            return {};
        }
        // The node went away; try again from the start.
        stop();
    }
    const auto unavailable = [this](int code, const std::string& why) {
        return Error{code, "The camera " + quoted(localizedName_) + " " + why};
    };
    if (!client_.start("orvello-pw-capture")) {
        return unavailable(EIO, "could not be opened: PipeWire cannot be used.");
    }
    client_.lock();
    if (client_.connect() == nullptr) {
        client_.unlock();
        client_.close();
        return unavailable(EHOSTDOWN, "could not be opened: PipeWire does not answer.");
    }
    callbacks_ = std::move(callbacks);
    hasEnded_ = false;
    isNegotiated_ = false;
    isTargetSeen_ = false;
    failure_.clear();
    converter_ = std::make_unique<FrameConverter>();
    // The target must be there before the stream asks for it: a stream
    // whose target is missing waits, or is linked elsewhere.
    reader_.attach();
    if (!reader_.waitForCompleteness(kAnswerSeconds) || !isTargetSeen_) {
        reader_.detach();
        client_.unlock();
        client_.close();
        return unavailable(ENODEV, "is not connected.");
    }

    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_NODE_NAME, "orvello-capture", PW_KEY_NODE_DESCRIPTION, "Orvello capture",
        PW_KEY_TARGET_OBJECT, nodeName_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    stream_ = pw_stream_new(client_.core(), "Orvello capture", properties);
    if (stream_ == nullptr) {
        const int error = errno;
        reader_.detach();
        client_.unlock();
        client_.close();
        return unavailable(error,
                           "could not be opened: " + std::string(std::strerror(error)) + ".");
    }
    static const pw_stream_events events = [] {
        pw_stream_events value{};
        value.version = PW_VERSION_STREAM_EVENTS;
        value.state_changed = &PipeWireDeviceConnection::onStateChanged;
        value.param_changed = &PipeWireDeviceConnection::onParamChanged;
        value.add_buffer = &PipeWireDeviceConnection::onAddBuffer;
        value.remove_buffer = &PipeWireDeviceConnection::onRemoveBuffer;
        value.process = &PipeWireDeviceConnection::onProcess;
        return value;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &events, this);
    // The node's own list decides, by the V4L2 backend's rule; where it
    // does not say, PipeWire picks among everything readable, and refuses
    // when nothing matches.
    const auto chosen = choosePipeWireFormat(enumerateFormats());
    if (!chosen && isEnumerated_ && listedFormats_ > 0) {
        // It said what it sends, and none of it is readable.
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        reader_.detach();
        client_.unlock();
        client_.close();
        return unavailable(EINVAL, "offers no picture format Orvello can read.");
    }
    std::uint8_t podBuffer[2048];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    const spa_pod* params[2] = {};
    std::uint32_t paramCount = 0;
    if (chosen) {
        params[paramCount++] =
            buildChosenFormat(builder, spa_video_format(chosen->first), chosen->second);
    } else {
        params[paramCount++] = buildRawFormats(builder);
        params[paramCount++] = buildMjpegFormat(builder);
    }
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT),
        params, paramCount);
    for (int waited = 0;
         connected >= 0 && !isNegotiated_ && !hasEnded_ && waited < kNegotiationSeconds; ++waited) {
        client_.waitOnce(1);
    }
    const bool isStreaming = connected >= 0 && isNegotiated_ && !hasEnded_;
    const std::string failure = failure_;
    client_.unlock();
    if (!isStreaming) {
        stop();
        if (failure.empty()) {
            return unavailable(ETIMEDOUT,
                               "offers no picture format Orvello can read, or does not answer.");
        }
        return unavailable(EIO, "could not start streaming: " + failure + ".");
    }
    const std::string formatName = rawFormat_ == SPA_VIDEO_FORMAT_BGRx ? "BGRx"
                                   : rawFormat_ == SPA_VIDEO_FORMAT_BGRA
                                       ? "BGRA"
                                       : v4l2PixelFormatName(pixelFormat_);
    log().info("%s: streaming %s %ux%u at %.2f frames per second", nodeName_.c_str(),
               formatName.c_str(), width_, height_, 1.0 / duration_.seconds());
    isStarted_ = true;
    return {};
}

void PipeWireDeviceConnection::stop()
{
    if (client_.loop() != nullptr) {
        client_.lock();
        if (stream_ != nullptr) {
            // Nothing reaches the callbacks from here on.
            hasEnded_ = true;
            callbacks_ = {};
            // Disconnecting removes the buffers (remove_buffer unmaps what
            // this connection mapped); then the stream goes, unheard.
            pw_stream_disconnect(stream_);
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        reader_.detach();
        callbacks_ = {};
        client_.unlock();
        client_.close();
    }
    converter_.reset();
    isStarted_ = false;
}

// With the loop lock held.
void PipeWireDeviceConnection::registryChanged()
{
    if (reader_.hasFailed()) {
        end("PipeWire went away");
        return;
    }
    bool isPresent = false;
    for (const auto& node : reader_.nodes()) {
        const auto it = node.properties.find("node.name");
        if (it != node.properties.end() && it->second == nodeName_ &&
            pipeWireCameraFromNode(node, {})) {
            isPresent = true;
        }
    }
    if (isPresent) {
        isTargetSeen_ = true;
        for (const auto& node : reader_.nodes()) {
            const auto it = node.properties.find("node.name");
            if (it != node.properties.end() && it->second == nodeName_) {
                targetId_ = node.id;
            }
        }
    } else if (isTargetSeen_) {
        end("the camera node has gone");
    }
}

std::vector<PipeWireOfferedFormat> PipeWireDeviceConnection::enumerateFormats()
{
    offered_.clear();
    listedFormats_ = 0;
    isEnumerated_ = false;
    pw_proxy* proxy = reader_.proxyOf(targetId_);
    if (proxy == nullptr) {
        return {};
    }
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.param = &PipeWireDeviceConnection::onFormatParam;
        return events;
    }();
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = &PipeWireDeviceConnection::onEnumerationDone;
        return events;
    }();
    spa_hook nodeListener{};
    spa_hook coreListener{};
    pw_proxy_add_object_listener(proxy, &nodeListener, &nodeEvents, this);
    pw_core_add_listener(client_.core(), &coreListener, &coreEvents, this);
    pw_node_enum_params(reinterpret_cast<pw_node*>(proxy), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                        nullptr);
    enumerationSync_ = pw_core_sync(client_.core(), PW_ID_CORE, 0);
    for (int waited = 0; !isEnumerated_ && !reader_.hasFailed() && waited < kAnswerSeconds;
         ++waited) {
        client_.waitOnce(1);
    }
    spa_hook_remove(&coreListener);
    spa_hook_remove(&nodeListener);
    return offered_;
}

void PipeWireDeviceConnection::onFormatParam(void* data, int /*seq*/, std::uint32_t id,
                                             std::uint32_t /*index*/, std::uint32_t /*next*/,
                                             const spa_pod* param)
{
    auto* self = static_cast<PipeWireDeviceConnection*>(data);
    if (id == SPA_PARAM_EnumFormat) {
        ++self->listedFormats_;
        for (auto& entry : pipeWireOfferedFormats(param)) {
            self->offered_.push_back(std::move(entry));
        }
    }
}

void PipeWireDeviceConnection::onEnumerationDone(void* data, std::uint32_t id, int seq)
{
    auto* self = static_cast<PipeWireDeviceConnection*>(data);
    if (id == PW_ID_CORE && seq == self->enumerationSync_) {
        self->isEnumerated_ = true;
        self->client_.signal();
    }
}

// With the loop lock held: the stream ends, once.
void PipeWireDeviceConnection::end(const char* why)
{
    if (hasEnded_) {
        return;
    }
    hasEnded_ = true;
    if (failure_.empty()) {
        failure_ = why;
    }
    client_.signal();
    if (!isNegotiated_) {
        return; // start() is waiting and reports it
    }
    log().info("%s: %s", nodeName_.c_str(), why);
    if (callbacks_.ended) {
        callbacks_.ended();
    }
}

void PipeWireDeviceConnection::onStateChanged(void* data, pw_stream_state /*old*/,
                                              pw_stream_state state, const char* error)
{
    auto* self = static_cast<PipeWireDeviceConnection*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        self->failure_ = error != nullptr ? error : "stream error";
        self->end(self->failure_.c_str());
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        self->end("the camera node was unlinked");
    }
}

bool PipeWireDeviceConnection::acceptFormat(const spa_pod* param)
{
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video) {
        return false;
    }
    spa_fraction rate{0, 1};
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(param, &info) < 0) {
            return false;
        }
        pixelFormat_ = V4L2_PIX_FMT_MJPEG;
        rawFormat_ = SPA_VIDEO_FORMAT_ENCODED;
        width_ = info.size.width;
        height_ = info.size.height;
        rate = info.framerate;
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return false;
        }
        const auto readable = readablePipeWireRawFormats();
        const auto mapping =
            std::find_if(readable.begin(), readable.end(), [&](const PipeWireRawFormat& candidate) {
                return candidate.format == info.format;
            });
        if (mapping == readable.end()) {
            return false;
        }
        pixelFormat_ = mapping->pixelFormat;
        rawFormat_ = info.format;
        matrix_ = info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT709    ? YuvMatrix::Bt709
                  : info.color_matrix == SPA_VIDEO_COLOR_MATRIX_BT2020 ? YuvMatrix::Bt2020
                                                                       : YuvMatrix::Bt601;
        isFullRange_ = info.color_range == SPA_VIDEO_COLOR_RANGE_0_255;
        width_ = info.size.width;
        height_ = info.size.height;
        rate = info.framerate;
    } else {
        return false;
    }
    if (width_ == 0 || height_ == 0 || width_ > std::uint32_t(media::PixelBuffer::kMaxDimension) ||
        height_ > std::uint32_t(media::PixelBuffer::kMaxDimension)) {
        return false;
    }
    duration_ = rate.num > 0 && rate.denom > 0
                    ? media::MediaTime::make(std::int64_t(rate.denom), std::int32_t(rate.num))
                    : media::MediaTime::make(1, 30);
    pool_ = media::PixelBufferPool::create(
        {int(width_), int(height_), media::kPixelFormat32BGRA, true});
    description_ =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, int(width_), int(height_));
    return pool_ && description_;
}

void PipeWireDeviceConnection::onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<PipeWireDeviceConnection*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    if (!self->acceptFormat(param)) {
        pw_stream_set_error(self->stream_, -EINVAL, "unreadable format");
        return;
    }
    std::uint8_t podBuffer[256];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    const spa_pod* params[] = {buildBuffers(builder)};
    pw_stream_update_params(self->stream_, params, 1);
    self->isNegotiated_ = true;
    self->client_.signal();
}

void PipeWireDeviceConnection::onAddBuffer(void* /*data*/, pw_buffer* buffer)
{
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.type != SPA_DATA_DmaBuf || plane.data != nullptr || plane.fd < 0) {
        return;
    }
    const std::size_t length = std::size_t(plane.mapoffset) + plane.maxsize;
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, int(plane.fd), 0);
    if (address == MAP_FAILED) {
        log().error("A DMA-BUF of the camera cannot be mapped: %s", std::strerror(errno));
        return;
    }
    buffer->user_data = new DmaBufMapping{address, length};
}

void PipeWireDeviceConnection::onRemoveBuffer(void* /*data*/, pw_buffer* buffer)
{
    auto* mapping = static_cast<DmaBufMapping*>(buffer->user_data);
    if (mapping != nullptr) {
        ::munmap(mapping->address, mapping->length);
        delete mapping;
        buffer->user_data = nullptr;
    }
}

media::PixelBufferRef PipeWireDeviceConnection::convert(pw_buffer* buffer)
{
    const spa_buffer* spaBuffer = buffer->buffer;
    if (spaBuffer->n_datas < 1) {
        return nullptr;
    }
    const spa_data& plane = spaBuffer->datas[0];
    const auto* mapping = static_cast<const DmaBufMapping*>(buffer->user_data);
    const std::uint8_t* base =
        plane.data != nullptr ? static_cast<const std::uint8_t*>(plane.data)
        : mapping != nullptr  ? static_cast<const std::uint8_t*>(mapping->address) + plane.mapoffset
                              : nullptr;
    const spa_chunk* chunk = plane.chunk;
    if (base == nullptr || chunk == nullptr || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0 ||
        chunk->offset >= plane.maxsize) {
        return nullptr;
    }
    const std::uint32_t offset = chunk->offset;
    std::uint32_t size = std::min(chunk->size, plane.maxsize - offset);
    if (size == 0 && pixelFormat_ != V4L2_PIX_FMT_MJPEG) {
        size = plane.maxsize - offset; // some producers leave the size of raw frames out
    }
    const std::uint32_t stride =
        chunk->stride > 0 ? std::uint32_t(chunk->stride) : defaultStride(rawFormat_, width_);
    auto destination = pool_->createPixelBuffer();
    if (!destination) {
        return nullptr;
    }
    const std::uint8_t* frame = base + offset;
    const bool isDmaBuf = plane.type == SPA_DATA_DmaBuf && plane.fd >= 0;
    if (isDmaBuf) {
        dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ::ioctl(int(plane.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    bool isConverted = false;
    if (pixelFormat_ == 0) {
        // BGRx and BGRA: the frame path's own layout, copied row by row; a
        // BGRx frame's padding byte becomes opaque alpha.
        const std::size_t rowBytes = std::size_t(width_) * 4;
        if (stride >= rowBytes && std::size_t(stride) * (height_ - 1) + rowBytes <= size) {
            for (std::uint32_t row = 0; row < height_; ++row) {
                auto* target = destination->baseAddress() + row * destination->bytesPerRow();
                std::memcpy(target, frame + std::size_t(row) * stride, rowBytes);
                if (rawFormat_ == SPA_VIDEO_FORMAT_BGRx) {
                    for (std::size_t alpha = 3; alpha < rowBytes; alpha += 4) {
                        target[alpha] = 0xFF;
                    }
                }
            }
            isConverted = true;
        }
    } else {
        CameraFrameLayout layout;
        layout.pixelFormat = pixelFormat_;
        layout.width = width_;
        layout.height = height_;
        layout.bytesPerLine = stride;
        layout.matrix = matrix_;
        layout.isFullRange = isFullRange_;
        isConverted = converter_->convert(layout, frame, size, *destination);
    }
    if (isDmaBuf) {
        dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
        ::ioctl(int(plane.fd), DMA_BUF_IOCTL_SYNC, &sync);
    }
    if (!isConverted && !hasLoggedBadBuffer_) {
        log().error("%s: a %ux%u frame of %u bytes (%u per row) cannot be read", nodeName_.c_str(),
                    width_, height_, size, stride);
        hasLoggedBadBuffer_ = true;
    }
    return isConverted ? std::move(destination) : nullptr;
}

void PipeWireDeviceConnection::onProcess(void* data)
{
    auto* self = static_cast<PipeWireDeviceConnection*>(data);
    if (self->stream_ == nullptr || self->hasEnded_ || !self->pool_) {
        return;
    }
    // Only the newest frame is read; older ones go straight back.
    pw_buffer* buffer = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
        if (buffer != nullptr) {
            pw_stream_queue_buffer(self->stream_, buffer);
        }
        buffer = next;
    }
    if (buffer == nullptr) {
        return;
    }
    media::PixelBufferRef frame = self->convert(buffer);
    pw_stream_queue_buffer(self->stream_, buffer);
    if (!frame) {
        return;
    }
    media::SampleBufferRef sample;
    const media::SampleTimingInfo timing{self->duration_, media::HostClock::now(),
                                         media::MediaTime::invalid()};
    if (media::SampleBuffer::createForImageBuffer(std::move(frame), true, self->description_,
                                                  timing, &sample) == media::kStatusOk &&
        self->callbacks_.frame) {
        self->callbacks_.frame(sample);
    }
}

} // namespace

std::shared_ptr<const PipeWireNodeSource> PipeWireNodeSource::system()
{
    static const auto instance = std::make_shared<const SystemNodeSource>();
    return instance;
}

std::unique_ptr<PipeWireNodeWatcher> PipeWireNodeWatcher::create(Handler handler)
{
    auto watcher = std::make_unique<RegistryWatcher>(std::move(handler));
    if (!watcher->start()) {
        return nullptr;
    }
    return watcher;
}

PipeWireDeviceBackend::PipeWireDeviceBackend(std::string nodeName, std::string localizedName)
    : nodeName_(std::move(nodeName)), localizedName_(std::move(localizedName))
{
}

Result<std::unique_ptr<CaptureDeviceConnection>> PipeWireDeviceBackend::open() const
{
    // The node is looked for when the stream starts: the connection holds
    // nothing until then.
    return std::unique_ptr<CaptureDeviceConnection>(
        std::make_unique<PipeWireDeviceConnection>(nodeName_, localizedName_));
}

} // namespace orvello::capture
