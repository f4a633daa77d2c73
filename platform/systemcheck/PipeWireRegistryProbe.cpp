// The real PipeWireProbe: a connection of its own on a private main loop,
// one registry read completed by a core sync, a timer that ends the wait.

#include "pipewire/LibPipeWire.h"
#include "systemcheck/SystemProbes.h"

#include <cerrno>
#include <cstring>

namespace orvello::systemcheck {

namespace {

std::string property(const spa_dict* props, const char* key)
{
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

std::uint32_t numberProperty(const spa_dict* props, const char* key)
{
    const std::string text = property(props, key);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return 0;
    }
    return std::uint32_t(std::stoul(text));
}

struct Query {
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    int syncSequence = 0;
    bool isDone = false;
    PipeWireGraph graph;
};

void onCoreInfo(void* data, const pw_core_info* info)
{
    auto& query = *static_cast<Query*>(data);
    if (info->version != nullptr) {
        query.graph.serverVersion = info->version;
    }
}

void onCoreDone(void* data, std::uint32_t id, int sequence)
{
    auto& query = *static_cast<Query*>(data);
    if (id == PW_ID_CORE && sequence == query.syncSequence) {
        query.isDone = true;
        pw_main_loop_quit(query.loop);
    }
}

void onCoreError(void* data, std::uint32_t id, int, int result, const char* message)
{
    auto& query = *static_cast<Query*>(data);
    if (id == PW_ID_CORE) {
        query.graph.failure = message != nullptr ? message : std::strerror(-result);
        pw_main_loop_quit(query.loop);
    }
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props)
{
    auto& query = *static_cast<Query*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        PipeWireGraph::Node node;
        node.id = id;
        node.name = property(props, PW_KEY_NODE_NAME);
        node.applicationName = property(props, PW_KEY_APP_NAME);
        node.description = property(props, PW_KEY_NODE_DESCRIPTION);
        node.processId = pid_t(numberProperty(props, PW_KEY_APP_PROCESS_ID));
        query.graph.nodes.push_back(std::move(node));
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        PipeWireGraph::Link link;
        link.id = id;
        link.outputNode = numberProperty(props, PW_KEY_LINK_OUTPUT_NODE);
        link.inputNode = numberProperty(props, PW_KEY_LINK_INPUT_NODE);
        query.graph.links.push_back(link);
    }
}

void onTimeout(void* data, std::uint64_t)
{
    auto& query = *static_cast<Query*>(data);
    pw_main_loop_quit(query.loop);
}

class PipeWireRegistryProbe final : public PipeWireProbe {
public:
    PipeWireGraph query(std::chrono::milliseconds timeout) override
    {
        pipewire::ensurePipeWireInitialised();

        Query query;
        query.graph.libraryVersion = pw_get_library_version();
        query.loop = pw_main_loop_new(nullptr);
        if (query.loop == nullptr) {
            query.graph.failure = "cannot create a PipeWire loop";
            return query.graph;
        }
        pw_loop* loop = pw_main_loop_get_loop(query.loop);
        pw_context* context = pw_context_new(loop, nullptr, 0);
        if (context == nullptr) {
            query.graph.failure = "cannot create a PipeWire context";
            pw_main_loop_destroy(query.loop);
            return query.graph;
        }
        query.core = pw_context_connect(context, nullptr, 0);
        if (query.core == nullptr) {
            query.graph.failure = std::string("cannot connect: ") + std::strerror(errno);
            pw_context_destroy(context);
            pw_main_loop_destroy(query.loop);
            return query.graph;
        }
        pw_core_events coreEvents{};
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.info = onCoreInfo;
        coreEvents.done = onCoreDone;
        coreEvents.error = onCoreError;
        spa_hook coreListener{};
        pw_core_add_listener(query.core, &coreListener, &coreEvents, &query);

        pw_registry* registry = pw_core_get_registry(query.core, PW_VERSION_REGISTRY, 0);
        pw_registry_events registryEvents{};
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents.global = onGlobal;
        spa_hook registryListener{};
        pw_registry_add_listener(registry, &registryListener, &registryEvents, &query);
        query.syncSequence = pw_core_sync(query.core, PW_ID_CORE, 0);

        spa_source* timer = pw_loop_add_timer(loop, onTimeout, &query);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
        timespec value{time_t(nanoseconds.count() / 1000000000),
                       long(nanoseconds.count() % 1000000000)};
        timespec interval{0, 0};
        pw_loop_update_timer(loop, timer, &value, &interval, false);

        pw_main_loop_run(query.loop);

        if (query.isDone) {
            query.graph.isAnswering = true;
            query.graph.failure.clear();
        } else if (query.graph.failure.empty()) {
            query.graph.failure = "no answer within " + std::to_string(timeout.count()) + " ms";
        }
        pw_loop_destroy_source(loop, timer);
        spa_hook_remove(&registryListener);
        spa_hook_remove(&coreListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        pw_core_disconnect(query.core);
        pw_context_destroy(context);
        pw_main_loop_destroy(query.loop);
        if (!query.graph.isAnswering) {
            query.graph.nodes.clear();
            query.graph.links.clear();
        }
        return query.graph;
    }
};

} // namespace

std::unique_ptr<PipeWireProbe> PipeWireProbe::system()
{
    return std::make_unique<PipeWireRegistryProbe>();
}

} // namespace orvello::systemcheck
