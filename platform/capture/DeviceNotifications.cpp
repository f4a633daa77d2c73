#include "capture/DeviceNotifications.h"

#include "capture/PipeWireCameras.h"
#include "capture/PublishedCameras.h"
#include "cmio/client/Hardware.h"
#include "cmio/client/ProviderWatcher.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    // Allocated and not destroyed, so code that runs during static destruction, such as the end of
    // systemDefault()'s instance, can still log.
    static const Logger& logger = *new Logger("io.orvello.capture", "DeviceNotifications");
    return logger;
}

constexpr auto kFollowUpDelay = std::chrono::milliseconds(500);

} // namespace

struct DeviceNotifications::State : std::enable_shared_from_this<State> {
    dispatch::SerialQueue queue{"io.orvello.capture.notifications"};

    Mutex observersLock;
    std::map<std::uint64_t, Observer> observers GUARDED_BY(observersLock);
    // Tokens count up from 1 and are not reused, so a stale token cannot remove a later observer.
    // The map is ordered by token, which makes observers run in the order they were added.
    std::uint64_t nextToken GUARDED_BY(observersLock) = 1;

    // Hot-plug thread.
    std::unique_ptr<V4L2HotplugMonitor> hotplug;
    // Written once by the destructor to end the poll in runHotplug(); -1 when nothing watches for
    // hot-plugging.
    int wakeFd = -1;
    std::thread hotplugThread;

    // Published cameras; knownCameras is touched on the queue only.
    std::unique_ptr<cmio::ProviderWatcher> providerWatcher;
    // 0 means that no handler is registered; the destructor tests for it.
    std::uint64_t connectionLostToken = 0;
    std::set<std::string> knownCameras;
    // Reads the list once more a little after a change: a provider creates
    // its socket file before it listens, so the first read may come too
    // early to see it.
    std::unique_ptr<dispatch::TimerSource> followUp;

    // PipeWire camera nodes; knownPipeWireCameras is touched on the queue
    // only.
    std::unique_ptr<PipeWireNodeWatcher> pipeWireWatcher;
    std::set<std::string> knownPipeWireCameras;

    void post(DeviceNotification notification)
    {
        queue.async([weak = weak_from_this(), notification = std::move(notification)] {
            if (const auto self = weak.lock()) {
                self->deliver(notification);
            }
        });
    }

    void deliver(const DeviceNotification& notification)
    {
        // The observers are copied so that they run without the lock: one that calls addObserver()
        // or removeObserver() from its callback would otherwise block on observersLock.
        std::vector<Observer> current;
        {
            MutexLock guard(observersLock);
            for (const auto& [token, observer] : observers) {
                current.push_back(observer);
            }
        }
        for (const auto& observer : current) {
            observer(notification);
        }
    }

    // On the queue: after a change in the provider directory or a lost
    // provider connection.
    void providersChanged()
    {
        dispatch::assertOnQueue(queue);
        // The list is read at once and again about 500 ms later. The second read announces only
        // what differs from the first, so a camera found straight away is not announced twice.
        rescanPublishedCameras(false);
        if (followUp) {
            followUp->schedule(kFollowUpDelay, std::chrono::nanoseconds::zero());
        }
    }

    // On the queue: reads the published cameras and announces the changes.
    void rescanPublishedCameras(bool isBaseline)
    {
        dispatch::assertOnQueue(queue);
        std::set<std::string> now;
        for (const auto& camera : listPublishedCameras()) {
            now.insert(camera.uid);
        }
        // With known cameras {A, B} and a new list {B, C}, this delivers Disconnected for A, then
        // Connected for C, and nothing for B. The baseline read has nothing to compare with and
        // only fills knownCameras.
        if (!isBaseline) {
            for (const auto& uid : knownCameras) {
                if (now.count(uid) == 0) {
                    deliver({DeviceNotification::Event::Disconnected, uid});
                }
            }
            for (const auto& uid : now) {
                if (knownCameras.count(uid) == 0) {
                    deliver({DeviceNotification::Event::Connected, uid});
                }
            }
        }
        knownCameras = std::move(now);
    }

    // On the queue: the PipeWire graph's nodes now; announces the cameras
    // that came and went.
    void pipeWireNodesChanged(const std::vector<PipeWireNode>& nodes, bool isBaseline)
    {
        dispatch::assertOnQueue(queue);
        std::set<std::string> excluded;
        if (!nodes.empty()) {
            for (const auto& camera : listPublishedCameras()) {
                if (!camera.loopbackDevicePath.empty()) {
                    excluded.insert(canonicalDevicePath(camera.loopbackDevicePath));
                }
            }
        }
        std::set<std::string> now;
        for (const auto& node : nodes) {
            const auto camera = pipeWireCameraFromNode(node, excluded);
            std::error_code error;
            if (camera &&
                (camera->v4l2Path.empty() || !std::filesystem::exists(camera->v4l2Path, error))) {
                now.insert(camera->uniqueID);
            }
        }
        if (!isBaseline) {
            for (const auto& id : knownPipeWireCameras) {
                if (now.count(id) == 0) {
                    deliver({DeviceNotification::Event::Disconnected, id});
                }
            }
            for (const auto& id : now) {
                if (knownPipeWireCameras.count(id) == 0) {
                    deliver({DeviceNotification::Event::Connected, id});
                }
            }
        }
        knownPipeWireCameras = std::move(now);
    }

    void runHotplug()
    {
        pthread_setname_np(pthread_self(), "camera-hotplug");
        pollfd fds[2] = {{hotplug->fileDescriptor(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // The wake-up descriptor is checked before the monitor, so shutdown wins over hot-plug
            // events that are still waiting.
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            // An error condition stays set on the descriptor, and poll() would return at once each
            // time round; leaving the loop avoids spinning.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                log().error(
                    "The hot-plug monitor failed; camera hot-plugging is not noticed any more");
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                for (auto& notification : hotplug->readEvents()) {
                    post(std::move(notification));
                }
            }
        }
    }
};

DeviceNotifications::DeviceNotifications(Options options) : state_(std::make_shared<State>())
{
    State& state = *state_;
    if (options.hotplug) {
        state.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state.wakeFd >= 0) {
            state.hotplug = std::move(options.hotplug);
            state.hotplugThread = std::thread([&state] { state.runHotplug(); });
        }
    }
    if (options.watchesPublishedCameras) {
        std::weak_ptr<State> weak = state_;
        const auto rescan = [weak] {
            if (const auto self = weak.lock()) {
                self->providersChanged();
            }
        };
        state.followUp = std::make_unique<dispatch::TimerSource>(state.queue);
        state.followUp->setEventHandler([weak] {
            if (const auto self = weak.lock()) {
                self->rescanPublishedCameras(false);
            }
        });
        state.followUp->resume();
        // The cameras present now are the baseline: taken before the
        // constructor returns, so no change after it goes unannounced.
        state.queue.sync([&state] { state.rescanPublishedCameras(true); });
        // The watcher runs its handler on the queue already.
        state.providerWatcher =
            std::make_unique<cmio::ProviderWatcher>(state.queue, rescan, options.providerDirectory);
        if (!state.providerWatcher->start()) {
            state.providerWatcher.reset();
        }
        state.connectionLostToken = cmio::addProviderConnectionLostHandler([weak, rescan] {
            if (const auto self = weak.lock()) {
                self->queue.async(rescan);
            }
        });
    }
    if (options.watchesPipeWireCameras) {
        std::weak_ptr<State> weak = state_;
        state.queue.sync(
            [&state] { state.pipeWireNodesChanged(PipeWireNodeSource::system()->nodes(), true); });
        state.pipeWireWatcher =
            PipeWireNodeWatcher::create([weak](const std::vector<PipeWireNode>& nodes) {
                if (const auto self = weak.lock()) {
                    self->queue.async([weak, nodes] {
                        if (const auto current = weak.lock()) {
                            current->pipeWireNodesChanged(nodes, false);
                        }
                    });
                }
            });
    }
}

DeviceNotifications::~DeviceNotifications()
{
    State& state = *state_;
    {
        MutexLock guard(state.observersLock);
        state.observers.clear();
    }
    state.pipeWireWatcher.reset();
    if (state.connectionLostToken != 0) {
        cmio::removeProviderConnectionLostHandler(state.connectionLostToken);
    }
    if (state.providerWatcher) {
        state.providerWatcher->stop();
    }
    if (state.followUp) {
        state.followUp->cancel();
    }
    if (state.hotplugThread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(state.wakeFd, &one, sizeof(one));
        state.hotplugThread.join();
    }
    if (state.wakeFd >= 0) {
        ::close(state.wakeFd);
    }
    // Blocks still queued find no observers; wait for them, then let go.
    state.queue.sync([] {});
}

DeviceNotifications& DeviceNotifications::systemDefault()
{
    static DeviceNotifications instance(
        Options{V4L2HotplugMonitor::createUdevMonitor(), true, {}, true});
    return instance;
}

std::uint64_t DeviceNotifications::addObserver(Observer observer)
{
    MutexLock guard(state_->observersLock);
    const std::uint64_t token = state_->nextToken++;
    state_->observers.emplace(token, std::move(observer));
    return token;
}

void DeviceNotifications::removeObserver(std::uint64_t token)
{
    {
        MutexLock guard(state_->observersLock);
        state_->observers.erase(token);
    }
    // Wait for a delivery in progress, unless this is one.
    if (!state_->queue.isCurrent()) {
        state_->queue.sync([] {});
    }
}

} // namespace orvello::capture
