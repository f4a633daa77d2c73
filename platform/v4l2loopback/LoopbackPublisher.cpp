#include "v4l2loopback/LoopbackPublisher.h"

#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"

namespace orvello::v4l2loopback {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& logger()
{
    // Never deleted, so logging still works while other static objects are destroyed at exit.
    static const Logger& instance = *new Logger("io.orvello.v4l2loopback", "Publisher");
    return instance;
}

} // namespace

struct LoopbackPublisher::State {
    State(cmio::StreamRef stream, std::shared_ptr<LoopbackSystem> systemIn, Options optionsIn)
        : outputStream(std::move(stream)), loopbackSystem(std::move(systemIn)), options(optionsIn)
    {
    }

    void check();
    void setCurrentPath(std::optional<std::string> path);

    const cmio::StreamRef outputStream;
    const std::shared_ptr<LoopbackSystem> loopbackSystem;
    const Options options;
    // On the queue:
    std::unique_ptr<LoopbackBridge> bridge;
    std::optional<Clock::time_point> retryAfter;
    bool hasReportedAbsence = false;
    // Read from any thread.
    mutable Mutex lock;
    std::optional<std::string> currentPath GUARDED_BY(lock);
};

void LoopbackPublisher::State::setCurrentPath(std::optional<std::string> path)
{
    {
        MutexLock guard(lock);
        if (currentPath == path) {
            return;
        }
        currentPath = path;
    }
    if (options.devicePathChanged) {
        options.devicePathChanged(path);
    }
}

void LoopbackPublisher::State::check()
{
    if (bridge && bridge->hasFailed()) {
        logger().info("%s stopped taking frames", bridge->devicePath().c_str());
        bridge.reset();
        setCurrentPath(std::nullopt);
    }
    if (bridge || (retryAfter && Clock::now() < *retryAfter)) {
        return;
    }
    const auto path = findLoopbackDevice(*loopbackSystem);
    if (!path) {
        if (!hasReportedAbsence) {
            hasReportedAbsence = true;
            logger().info("no v4l2loopback device labelled \"%s\"; looking again every %lld ms",
                          std::string(kLoopbackCardLabel).c_str(),
                          static_cast<long long>(options.checkInterval.count()));
        }
        return;
    }
    hasReportedAbsence = false;
    auto candidate = std::make_unique<LoopbackBridge>(
        loopbackSystem, *path, LoopbackBridge::attachmentTo(outputStream), options.bridge);
    if (!candidate->start()) {
        retryAfter = Clock::now() + options.retryInterval;
        return;
    }
    retryAfter.reset();
    logger().info("publishing on %s", path->c_str());
    bridge = std::move(candidate);
    setCurrentPath(*path);
}

LoopbackPublisher::LoopbackPublisher(cmio::StreamRef outputStream,
                                     std::shared_ptr<LoopbackSystem> system)
    : LoopbackPublisher(std::move(outputStream), std::move(system), Options{})
{
}

LoopbackPublisher::LoopbackPublisher(cmio::StreamRef outputStream,
                                     std::shared_ptr<LoopbackSystem> system, Options options)
    : state_(std::make_shared<State>(std::move(outputStream), std::move(system), options)),
      queue_(std::make_unique<dispatch::SerialQueue>("io.orvello.v4l2loopback.publisher",
                                                     dispatch::QualityOfService::Utility)),
      timer_(std::make_unique<dispatch::TimerSource>(*queue_))
{
}

LoopbackPublisher::~LoopbackPublisher()
{
    timer_->cancel();
    queue_->sync([state = state_] {
        state->bridge.reset();
        state->setCurrentPath(std::nullopt);
    });
    timer_.reset();
    queue_.reset();
}

void LoopbackPublisher::start()
{
    timer_->setEventHandler([weakState = std::weak_ptr<State>(state_)] {
        if (const auto state = weakState.lock()) {
            state->check();
        }
    });
    // The zero delay makes the first check due at once instead of after a full interval.
    timer_->schedule(Clock::duration::zero(), state_->options.checkInterval,
                     std::chrono::milliseconds(200));
    timer_->resume();
}

std::optional<std::string> LoopbackPublisher::devicePath() const
{
    MutexLock guard(state_->lock);
    return state_->currentPath;
}

bool LoopbackPublisher::isReaderAttached() const
{
    bool isAttached = false;
    // The bridge may be replaced by a check, so it is read on the queue; the caller waits for a
    // check in progress.
    queue_->sync([&] { isAttached = state_->bridge && state_->bridge->isAttached(); });
    return isAttached;
}

} // namespace orvello::v4l2loopback
