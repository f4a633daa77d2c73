// A PipeWire client of Orvello Camera for the presence tests, in one of
// three ways:
//
//   orvello-presence-client read SECONDS [--reconnect-after S --away MS]
//       links to the node and takes every buffer; with --reconnect-after it
//       disconnects after S seconds and connects again MS milliseconds later,
//       in the same process. Prints one line per buffer taken:
//       "frame <ms since start> black|picture", and "disconnect <ms>" /
//       "connect <ms>" around the reconnection.
//   orvello-presence-client hold SECONDS
//       links to the node (the format and buffers are agreed on) but never
//       takes a buffer: a program that set a camera up and does not read it.
//   orvello-presence-client probe
//       enumerates the node's formats (EnumFormat) without linking, as a
//       program listing cameras does, prints "formats <n>" and ends.
//
// The node is found by its node.name ("orvello-camera").

#include "pipewire/PipeWireCameraNode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool isTaking = true;
    Clock::time_point start = Clock::now();
    // probe
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_node* node = nullptr;
    spa_hook nodeListener{};
    spa_hook coreListener{};
    int formats = 0;
    int syncSeq = 0;
};

long long millisecondsSince(const Client& client)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client.start)
        .count();
}

void onProcess(void* data)
{
    auto* client = static_cast<Client*>(data);
    if (!client->isTaking) {
        return;
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(client->stream);
    if (buffer == nullptr) {
        return;
    }
    // Black (the node's frames while the camera starts) or a picture: the
    // first row's pixels all opaque black or not.
    const spa_data& plane = buffer->buffer->datas[0];
    bool isBlack = plane.data != nullptr && plane.chunk->size >= 4 * 64;
    for (std::uint32_t i = 0; isBlack && i < 64; ++i) {
        const auto* pixel = static_cast<const std::uint8_t*>(plane.data) + 4 * i;
        isBlack = pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0;
    }
    std::printf("frame %lld %s\n", millisecondsSince(*client), isBlack ? "black" : "picture");
    std::fflush(stdout);
    pw_stream_queue_buffer(client->stream, buffer);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = &onProcess;
    return events;
}();

void connectStream(Client& client)
{
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, std::string(orvello::pipewire::kNodeName).c_str(), nullptr);
    client.stream = pw_stream_new(client.core, "orvello-presence-client", properties);
    pw_stream_add_listener(client.stream, &client.streamListener, &kStreamEvents, &client);
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof(podBuffer));
    spa_rectangle size = SPA_RECTANGLE(std::uint32_t(orvello::pipewire::kWidth),
                                       std::uint32_t(orvello::pipewire::kHeight));
    spa_fraction rate = SPA_FRACTION(30, 1);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRA;
    info.size = size;
    info.framerate = rate;
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(
        client.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
}

void disconnectStream(Client& client)
{
    if (client.stream != nullptr) {
        spa_hook_remove(&client.streamListener);
        pw_stream_destroy(client.stream);
        client.stream = nullptr;
    }
}

void quitAfter(Client& client, double seconds)
{
    pw_loop* loop = pw_main_loop_get_loop(client.loop);
    spa_source* timer = pw_loop_add_timer(
        loop,
        [](void* data, std::uint64_t) { pw_main_loop_quit(static_cast<Client*>(data)->loop); },
        &client);
    timespec value{};
    value.tv_sec = time_t(seconds);
    value.tv_nsec = long((seconds - double(value.tv_sec)) * 1e9) + 1;
    pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

// probe: the registry names the node; its EnumFormat params are counted
// once a core sync after the enumeration comes back.
void onNodeParam(void* data, int /*seq*/, std::uint32_t id, std::uint32_t /*index*/,
                 std::uint32_t /*next*/, const spa_pod* /*param*/)
{
    if (id == SPA_PARAM_EnumFormat) {
        ++static_cast<Client*>(data)->formats;
    }
}

void onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto* client = static_cast<Client*>(data);
    if (id == PW_ID_CORE && client->node != nullptr && seq == client->syncSeq) {
        pw_main_loop_quit(client->loop);
    }
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
              std::uint32_t /*version*/, const spa_dict* props)
{
    auto* client = static_cast<Client*>(data);
    if (client->node != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
        props == nullptr) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (name == nullptr || std::string_view(name) != orvello::pipewire::kNodeName) {
        return;
    }
    client->node =
        static_cast<pw_node*>(pw_registry_bind(client->registry, id, type, PW_VERSION_NODE, 0));
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.param = &onNodeParam;
        return events;
    }();
    pw_node_add_listener(client->node, &client->nodeListener, &nodeEvents, client);
    pw_node_enum_params(client->node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    client->syncSeq = pw_core_sync(client->core, PW_ID_CORE, 0);
}

int usage()
{
    std::fprintf(stderr, "usage: orvello-presence-client read SECONDS [--reconnect-after S "
                         "--away MS] | hold SECONDS | probe\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const std::string mode = argv[1];
    double seconds = argc > 2 ? std::atof(argv[2]) : 0;
    double reconnectAfter = -1;
    long awayMilliseconds = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--reconnect-after") {
            reconnectAfter = std::atof(argv[i + 1]);
        } else if (std::string_view(argv[i]) == "--away") {
            awayMilliseconds = std::atol(argv[i + 1]);
        } else {
            return usage();
        }
    }
    if ((mode != "read" && mode != "hold" && mode != "probe") ||
        (mode != "probe" && seconds <= 0)) {
        return usage();
    }

    pw_init(&argc, &argv);
    Client client;
    client.loop = pw_main_loop_new(nullptr);
    client.context = pw_context_new(pw_main_loop_get_loop(client.loop), nullptr, 0);
    client.core = pw_context_connect(client.context, nullptr, 0);
    if (client.core == nullptr) {
        std::fprintf(stderr, "orvello-presence-client: no PipeWire daemon answers\n");
        return 1;
    }

    if (mode == "probe") {
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = &onCoreDone;
            return events;
        }();
        pw_core_add_listener(client.core, &client.coreListener, &coreEvents, &client);
        client.registry = pw_core_get_registry(client.core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = &onGlobal;
            return events;
        }();
        pw_registry_add_listener(client.registry, &client.registryListener, &registryEvents,
                                 &client);
        quitAfter(client, 5); // bounds a missing node
        pw_main_loop_run(client.loop);
        std::printf("formats %d\n", client.formats);
        if (client.node != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.node));
        }
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.registry));
    } else {
        client.isTaking = mode == "read";
        connectStream(client);
        if (reconnectAfter >= 0) {
            quitAfter(client, reconnectAfter);
            pw_main_loop_run(client.loop);
            disconnectStream(client);
            std::printf("disconnect %lld\n", millisecondsSince(client));
            std::fflush(stdout);
            // Away: the loop runs on (the daemon's messages), without a stream.
            quitAfter(client, double(awayMilliseconds) / 1000.0);
            pw_main_loop_run(client.loop);
            std::printf("connect %lld\n", millisecondsSince(client));
            std::fflush(stdout);
            connectStream(client);
            seconds -= reconnectAfter + double(awayMilliseconds) / 1000.0;
        }
        if (seconds > 0) {
            quitAfter(client, seconds);
            pw_main_loop_run(client.loop);
        }
        disconnectStream(client);
    }
    pw_core_disconnect(client.core);
    pw_context_destroy(client.context);
    pw_main_loop_destroy(client.loop);
    pw_deinit();
    return 0;
}
