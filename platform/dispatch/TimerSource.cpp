#include "dispatch/TimerSource.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace orvello::dispatch {

struct TimerSource::State {
    explicit State(DispatchQueue& targetQueue) : queue(targetQueue) {}

    DispatchQueue& queue;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Block handler;                               // guarded by mutex
    std::optional<Clock::time_point> nextFiring; // guarded by mutex
    Clock::duration interval{};                  // guarded by mutex
    Clock::duration leeway{};                    // guarded by mutex
    bool isResumed = false;                      // guarded by mutex
    bool isCancelled = false;                    // guarded by mutex
    bool isFiringPending = false;                // a firing is queued or running; guarded by mutex
    bool isHandlerRunning = false;               // guarded by mutex
    std::thread::id handlerThread;               // guarded by mutex

    std::thread thread;
};

TimerSource::TimerSource(DispatchQueue& queue) : state_(std::make_shared<State>(queue))
{
    state_->thread = std::thread([state = state_] { runTimerThread(state); });
}

TimerSource::~TimerSource()
{
    cancel();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void TimerSource::setEventHandler(Block handler)
{
    std::lock_guard lock(state_->mutex);
    if (!state_->isCancelled) {
        state_->handler = std::move(handler);
    }
}

void TimerSource::schedule(Clock::duration startDelay, Clock::duration interval,
                           Clock::duration leeway)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->nextFiring = Clock::now() + startDelay;
        state_->interval = interval;
        state_->leeway = leeway;
    }
    state_->changed.notify_all();
}

void TimerSource::resume()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->isResumed = true;
    }
    state_->changed.notify_all();
}

void TimerSource::cancel()
{
    Block released;
    {
        std::unique_lock lock(state_->mutex);
        state_->isCancelled = true;
        state_->nextFiring.reset();
        state_->changed.notify_all();
        // Wait for a firing in progress on another thread; from inside the
        // handler itself, waiting would never end.
        state_->changed.wait(lock, [&] {
            return !state_->isHandlerRunning || state_->handlerThread == std::this_thread::get_id();
        });
        if (!state_->isHandlerRunning) {
            released = std::move(state_->handler);
            state_->handler = nullptr;
        }
    }
    // The handler's captures are released here, outside the lock.
}

bool TimerSource::isCancelled() const
{
    std::lock_guard lock(state_->mutex);
    return state_->isCancelled;
}

void TimerSource::runTimerThread(const std::shared_ptr<State>& state)
{
    pthread_setname_np(pthread_self(), "orvello-timer");
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->isCancelled) {
            return;
        }
        if (!state->isResumed || !state->nextFiring) {
            state->changed.wait(lock);
            continue;
        }
        const auto due = *state->nextFiring;
        if (Clock::now() < due) {
            state->changed.wait_until(lock, due);
            continue;
        }
        // Due: post a firing unless the previous one has not finished.
        if (!state->isFiringPending) {
            state->isFiringPending = true;
            lock.unlock();
            state->queue.async([state] { fire(state); });
            lock.lock();
        }
        if (state->interval <= Clock::duration::zero()) {
            state->nextFiring.reset();
        } else {
            // Skip ticks that were missed entirely rather than bursting.
            auto next = due + state->interval;
            const auto now = Clock::now();
            while (next <= now) {
                next += state->interval;
            }
            state->nextFiring = next;
        }
    }
}

void TimerSource::fire(const std::shared_ptr<State>& state)
{
    Block handler;
    {
        std::lock_guard lock(state->mutex);
        if (state->isCancelled || !state->handler) {
            state->isFiringPending = false;
            state->changed.notify_all();
            return;
        }
        state->isHandlerRunning = true;
        state->handlerThread = std::this_thread::get_id();
        handler = state->handler;
    }
    handler();
    handler = nullptr;
    {
        std::lock_guard lock(state->mutex);
        state->isHandlerRunning = false;
        state->isFiringPending = false;
        state->handlerThread = {};
    }
    state->changed.notify_all();
}

} // namespace orvello::dispatch
