/*
 * Runs a timer on a thread of its own that only keeps time; the handler runs on the target queue.
 * The timer thread sleeps until the next firing is due, posts fire() to the queue and works out
 * the following tick. Both sides share State under its mutex, and the condition variable announces
 * new schedules, resumption, cancellation and finished firings. Nothing fires until the timer has
 * been both scheduled and resumed, in either order.
 */
#include "dispatch/TimerSource.h"

#include "foundation/Mutex.h"

#include <optional>
#include <pthread.h>
#include <thread>

namespace orvello::dispatch {

// Shared by the timer, its thread and each posted firing, so a firing that the queue reaches after
// the timer was destroyed still finds valid state and sees the cancellation.
struct TimerSource::State {
    explicit State(DispatchQueue& targetQueue) : queue(targetQueue) {}

    DispatchQueue& queue;

    mutable Mutex mutex;
    ConditionVariable changed;
    Block handler GUARDED_BY(mutex);
    std::optional<Clock::time_point> nextFiring GUARDED_BY(mutex);
    Clock::duration interval GUARDED_BY(mutex){};
    Clock::duration leeway GUARDED_BY(mutex){};
    bool isResumed GUARDED_BY(mutex) = false;
    bool isCancelled GUARDED_BY(mutex) = false;
    bool isFiringPending GUARDED_BY(mutex) = false; // a firing is queued or running
    bool isHandlerRunning GUARDED_BY(mutex) = false;
    // Lets cancel() recognise a call from inside the handler.
    std::thread::id handlerThread GUARDED_BY(mutex);

    std::thread thread;
};

TimerSource::TimerSource(DispatchQueue& queue) : state_(std::make_shared<State>(queue))
{
    state_->thread = std::thread([state = state_] { runTimerThread(state); });
}

TimerSource::~TimerSource()
{
    cancel();
    // A thread can't join itself. Once detached it still holds its own reference to the state, and
    // it leaves when it sees isCancelled.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void TimerSource::setEventHandler(Block handler)
{
    MutexLock lock(state_->mutex);
    if (!state_->isCancelled) {
        state_->handler = std::move(handler);
    }
}

void TimerSource::schedule(Clock::duration startDelay, Clock::duration interval,
                           Clock::duration leeway)
{
    {
        MutexLock lock(state_->mutex);
        state_->nextFiring = Clock::now() + startDelay;
        state_->interval = interval;
        state_->leeway = leeway;
    }
    // Wakes the timer thread even from a timed wait, so a new schedule replaces the old due time
    // at once.
    state_->changed.notifyAll();
}

void TimerSource::resume()
{
    {
        MutexLock lock(state_->mutex);
        state_->isResumed = true;
    }
    state_->changed.notifyAll();
}

void TimerSource::cancel()
{
    Block released;
    {
        MutexLock lock(state_->mutex);
        state_->isCancelled = true;
        state_->nextFiring.reset();
        state_->changed.notifyAll();
        // Wait for a firing in progress on another thread; from inside the
        // handler itself, waiting would never end.
        while (state_->isHandlerRunning && state_->handlerThread != std::this_thread::get_id()) {
            state_->changed.wait(lock);
        }
        if (!state_->isHandlerRunning) {
            released = std::move(state_->handler);
            state_->handler = nullptr;
        }
    }
    // The handler's captures are released here, outside the lock.
}

bool TimerSource::isCancelled() const
{
    MutexLock lock(state_->mutex);
    return state_->isCancelled;
}

void TimerSource::runTimerThread(const std::shared_ptr<State>& state)
{
    pthread_setname_np(pthread_self(), "orvello-timer");
    MutexLock lock(state->mutex);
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
            // The wait may end early through schedule() or cancel(), so the loop starts over and
            // reads the state afresh.
            state->changed.waitUntil(lock, due);
            continue;
        }
        // Due: post a firing unless the previous one has not finished.
        if (!state->isFiringPending) {
            state->isFiringPending = true;
            // Released while posting, because this calls into the queue, and fire() needs the same
            // mutex.
            lock.unlock();
            state->queue.async([state] { fire(state); });
            lock.lock();
        }
        if (state->interval <= Clock::duration::zero()) {
            // A one-shot timer goes back to waiting, and another schedule() can arm it again.
            state->nextFiring.reset();
        } else {
            // Skip ticks that were missed entirely rather than bursting.
            auto next = due + state->interval;
            const auto now = Clock::now();
            // Keeps ticks on the original grid: due at 100 ms with a 10 ms interval and now at 135
            // ms, it steps over 110, 120 and 130 and settles on 140.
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
        MutexLock lock(state->mutex);
        if (state->isCancelled || !state->handler) {
            // Cleared even though no handler ran; otherwise the timer thread would take this
            // firing as unfinished and post no more.
            state->isFiringPending = false;
            state->changed.notifyAll();
            return;
        }
        state->isHandlerRunning = true;
        state->handlerThread = std::this_thread::get_id();
        // Running a copy leaves the mutex free during the call, so the handler may call
        // schedule(), cancel() or setEventHandler() on its own timer.
        handler = state->handler;
    }
    handler();
    // Dropped before isHandlerRunning is cleared, so a cancel() waiting on another thread returns
    // only after this copy's captures are released.
    handler = nullptr;
    {
        MutexLock lock(state->mutex);
        state->isHandlerRunning = false;
        state->isFiringPending = false;
        state->handlerThread = {};
    }
    state->changed.notifyAll();
}

} // namespace orvello::dispatch
