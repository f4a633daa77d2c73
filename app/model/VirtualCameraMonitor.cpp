#include "model/VirtualCameraMonitor.h"

#include "dispatch/MainQueue.h"
#include "dispatch/QueueChecks.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/TimerSource.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <chrono>
#include <string>
#include <utility>

namespace orvello {

using namespace std::chrono_literals;

std::shared_ptr<VirtualCameraMonitor> VirtualCameraMonitor::create()
{
    return create(std::make_shared<ExtensionSinkConnector>());
}

std::shared_ptr<VirtualCameraMonitor>
VirtualCameraMonitor::create(std::shared_ptr<ExtensionSinkConnector> connector)
{
    return std::make_shared<VirtualCameraMonitor>(std::move(connector));
}

VirtualCameraMonitor::VirtualCameraMonitor(std::shared_ptr<ExtensionSinkConnector> connector)
    : queue_(std::make_unique<dispatch::SerialQueue>(std::string(CommonConfig::identifierPrefix) +
                                                         ".demand",
                                                     dispatch::QualityOfService::Default)),
      connector_(std::move(connector)), generation_(Uuid::random())
{
}

VirtualCameraMonitor::~VirtualCameraMonitor()
{
    dispatch::assertOnMainQueue();
    // Cancelling waits for a poll under way; the queue must outlive the timer.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void VirtualCameraMonitor::start(ChangeHandler onChange)
{
    dispatch::assertOnMainQueue();
    if (timer_) {
        return;
    }
    generation_ = Uuid::random();
    const Uuid generation = generation_;

    // The handler holds the monitor weakly and only tests that it still
    // exists: it never keeps the monitor alive across a poll, so the monitor
    // is always destroyed on the main thread, which then waits for a poll
    // under way. The connector it polls through is its own reference.
    auto timer = std::make_shared<dispatch::TimerSource>(*queue_);
    timer->schedule(0s, 1s, 200ms);
    timer->setEventHandler([weak = weak_from_this(), connector = connector_, generation,
                            onChange = std::move(onChange)] {
        if (weak.expired()) {
            return;
        }
        const VirtualCameraDemand demand = connector->queryConsumerState();
        dispatch::mainQueue().async([weak, generation, onChange, demand] {
            const auto self = weak.lock();
            if (self && self->generation_ == generation) {
                onChange(demand);
            }
        });
    });
    timer_ = std::move(timer);
    timer_->resume();
}

void VirtualCameraMonitor::stop()
{
    dispatch::assertOnMainQueue();
    generation_ = Uuid::random();
    if (timer_) {
        // Cancelled on the poll queue, where no poll can be running at the
        // same time, so the main thread never waits for a slow query. A tick
        // that slips in before carries the old generation and is dropped.
        queue_->async([timer = std::move(timer_)] { timer->cancel(); });
        timer_.reset();
    }
}

} // namespace orvello
