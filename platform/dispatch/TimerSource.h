#pragma once

#include "dispatch/DispatchQueue.h"

#include <chrono>
#include <memory>

namespace orvello::dispatch {

// A timer whose handler runs on a given queue: first at once or after a
// delay, then every interval (or once, with a zero interval).
//
// Firings never overlap: a tick that falls due while the previous firing is
// still queued or running is skipped. cancel() and the destructor guarantee
// that the handler never starts again and is not running when they return
// (unless they are called from inside the handler itself).
//
// Thread-safe. The queue must outlive the timer. Like a dispatch source the
// timer starts suspended: schedule(), set the handler, then resume().
class TimerSource {
public:
    using Clock = std::chrono::steady_clock;

    explicit TimerSource(DispatchQueue& queue);
    ~TimerSource();

    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    void setEventHandler(Block handler);

    // First firing after startDelay (zero: at once), then every interval; a
    // zero interval fires once. The leeway is how late a firing may come so
    // that wake-ups can be batched.
    void schedule(Clock::duration startDelay, Clock::duration interval,
                  Clock::duration leeway = Clock::duration::zero());

    void resume();
    void cancel();
    bool isCancelled() const;

private:
    struct State;
    static void runTimerThread(const std::shared_ptr<State>& state);
    static void fire(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace orvello::dispatch
