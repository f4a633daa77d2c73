/*
 * Collects blocks for the main thread and either queues them for a run loop or passes each to an
 * installed executor. The RunLoop functions and mainQueue() all work on one MainDispatchQueue,
 * whose mutex guards the queued blocks, the executor and the stop request. A post wakes the loop,
 * which takes one block at a time and releases the mutex while it runs, so a block may post
 * further blocks or request a stop.
 */
#include "dispatch/MainQueue.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Mutex.h"

#include <deque>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace orvello::dispatch {

namespace {

// Longest sleep between two looks at a predicate while no block arrives.
constexpr auto kPredicatePollInterval = std::chrono::milliseconds(2);

// The main thread is the thread whose id is the process id.
bool isMainThread()
{
    return syscall(SYS_gettid) == getpid();
}

class MainDispatchQueue final : public DispatchQueue {
public:
    void async(Block block) override
    {
        MainQueueExecutor executor;
        {
            MutexLock lock(mutex_);
            // Copied under the lock but called after it is released, because the executor is
            // outside code that may post again and so come back for this mutex.
            executor = executor_;
            if (!executor) {
                blocks_.push_back(std::move(block));
            }
        }
        if (executor) {
            executor(std::move(block));
        } else {
            wakeUp_.notifyAll();
        }
    }

    bool isCurrent() const override { return isMainThread(); }

    const std::string& label() const override { return label_; }

    void setExecutor(MainQueueExecutor executor)
    {
        std::deque<Block> pending;
        {
            MutexLock lock(mutex_);
            executor_ = std::move(executor);
            // With an empty executor the queued blocks stay where they are for the run loop, and
            // the loop below has nothing to hand over.
            if (executor_) {
                pending.swap(blocks_);
            }
        }
        // Blocks posted before the executor was installed still run, in order.
        MainQueueExecutor current;
        {
            MutexLock lock(mutex_);
            current = executor_;
        }
        for (auto& block : pending) {
            current(std::move(block));
        }
    }

    // Runs blocks until the predicate holds, stop() is called or the deadline
    // passes. Returns whether the predicate held.
    bool runLoop(const std::function<bool()>& predicate,
                 std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        // An empty predicate never holds, so run() and runFor() end only through a stop request or
        // the deadline.
        const auto holds = [&] {
            return predicate && predicate();
        };
        MutexLock lock(mutex_);
        for (;;) {
            // The predicate runs without the mutex, since it may itself post to this queue.
            lock.unlock();
            if (holds()) {
                return true;
            }
            lock.lock();
            // Taking the request also clears it, so one stop() ends one loop. The flag stays set
            // until a loop sees it: a stop() made before the loop starts ends that loop on its
            // first pass.
            if (std::exchange(isStopRequested_, false)) {
                return false;
            }
            // Checked before a block is taken, so a zero timeout tests the predicate once and runs
            // no block. A block already running is not cut short and can carry the loop past its
            // deadline.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                return false;
            }
            if (blocks_.empty()) {
                if (predicate) {
                    // The predicate may turn true on another thread without a
                    // block arriving here: look again every few milliseconds.
                    auto wake = std::chrono::steady_clock::now() + kPredicatePollInterval;
                    // With 1 ms left the wait ends at the deadline, not after the full 2 ms.
                    if (deadline && *deadline < wake) {
                        wake = *deadline;
                    }
                    wakeUp_.waitUntil(lock, wake);
                } else if (deadline) {
                    wakeUp_.waitUntil(lock, *deadline);
                } else {
                    wakeUp_.wait(lock);
                }
                // A wake-up proves nothing by itself, so predicate, stop request, deadline and
                // queue are all looked at again.
                continue;
            }
            Block block = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            block();
            // Destroys the captures before the mutex is taken again, as their destructors may post
            // too.
            block = nullptr;
            lock.lock();
        }
    }

    void runPending()
    {
        std::deque<Block> pending;
        {
            MutexLock lock(mutex_);
            // Taking the whole queue at once bounds the work: if three blocks are queued and the
            // first posts a fourth, three run now and the fourth waits in blocks_.
            pending.swap(blocks_);
        }
        for (auto& block : pending) {
            block();
            block = nullptr;
        }
    }

    void requestStop()
    {
        {
            MutexLock lock(mutex_);
            // Set under the mutex, so a loop that has just found no request can't fall asleep
            // between the change and the notification.
            isStopRequested_ = true;
        }
        wakeUp_.notifyAll();
    }

private:
    const std::string label_ = "main";
    Mutex mutex_;
    ConditionVariable wakeUp_;
    std::deque<Block> blocks_ GUARDED_BY(mutex_);
    MainQueueExecutor executor_ GUARDED_BY(mutex_);
    bool isStopRequested_ GUARDED_BY(mutex_) = false;
};

MainDispatchQueue& mainDispatchQueue()
{
    // Never destroyed: threads that outlive main() (a queue finishing its
    // last blocks during exit) may still post, and must find it there.
    static MainDispatchQueue* const queue = new MainDispatchQueue;
    return *queue;
}

} // namespace

DispatchQueue& mainQueue()
{
    return mainDispatchQueue();
}

void setMainQueueExecutor(MainQueueExecutor executor)
{
    mainDispatchQueue().setExecutor(std::move(executor));
}

void RunLoop::run()
{
    assertOnMainQueue();
    mainDispatchQueue().runLoop({}, std::nullopt);
}

void RunLoop::stop()
{
    mainDispatchQueue().requestStop();
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    assertOnMainQueue();
    return mainDispatchQueue().runLoop(predicate, std::chrono::steady_clock::now() + timeout);
}

void RunLoop::runPending()
{
    assertOnMainQueue();
    mainDispatchQueue().runPending();
}

void RunLoop::runFor(std::chrono::milliseconds duration)
{
    assertOnMainQueue();
    // A stop() request ends this early as well.
    mainDispatchQueue().runLoop({}, std::chrono::steady_clock::now() + duration);
}

} // namespace orvello::dispatch
