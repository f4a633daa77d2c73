#include "imaging/detail/StripeWorkers.h"

#include "foundation/Mutex.h"

#include <atomic>
#include <exception>
#include <thread>

namespace orvello::imaging::detail {

namespace {

thread_local bool tIsHelperThread = false;

struct Job {
    const std::function<void(int)>* body = nullptr;
    int stripes = 0;
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::exception_ptr failure; // the first, guarded by State::mutex
};

} // namespace

struct StripeWorkers::State {
    Mutex mutex;
    ConditionVariable wake;     // the helper: a job was posted
    ConditionVariable finished; // the caller: the helper left the job
    Job* job GUARDED_BY(mutex) = nullptr;
    bool isHelperInJob GUARDED_BY(mutex) = false;
    std::atomic<bool> isTaken{false}; // a caller owns the helper

    // Runs stripes of the job until none is left.
    void work(Job& current)
    {
        for (int stripe = current.next.fetch_add(1); stripe < current.stripes;
             stripe = current.next.fetch_add(1)) {
            try {
                (*current.body)(stripe);
            } catch (...) {
                MutexLock lock(mutex);
                if (!current.failure) {
                    current.failure = std::current_exception();
                }
            }
            current.finished.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    void helperLoop()
    {
        tIsHelperThread = true;
        MutexLock lock(mutex);
        for (;;) {
            while (job == nullptr || isHelperInJob) {
                wake.wait(lock);
            }
            Job* current = job;
            isHelperInJob = true;
            lock.unlock();
            work(*current);
            lock.lock();
            isHelperInJob = false;
            // The caller clears `job` only after this; until then the wait
            // above keeps the helper from entering the same job twice.
            finished.notifyAll();
            while (job == current) {
                wake.wait(lock);
            }
        }
    }
};

StripeWorkers& StripeWorkers::shared()
{
    // Never destroyed: a render may still run on a detached thread at exit.
    static StripeWorkers* workers = new StripeWorkers();
    return *workers;
}

StripeWorkers::StripeWorkers() : state_(new State)
{
    for (int i = 1; i < kThreads; ++i) {
        std::thread([state = state_] { state->helperLoop(); }).detach();
    }
}

bool StripeWorkers::isHelperThread()
{
    return tIsHelperThread;
}

void StripeWorkers::run(int stripes, const std::function<void(int)>& body)
{
    if (stripes <= 0) {
        return;
    }
    bool expected = false;
    if (stripes == 1 || !state_->isTaken.compare_exchange_strong(expected, true)) {
        // One stripe, or the helper is working for somebody else (perhaps
        // for this very thread, one level up): run them here.
        for (int stripe = 0; stripe < stripes; ++stripe) {
            body(stripe);
        }
        return;
    }
    Job job;
    job.body = &body;
    job.stripes = stripes;
    {
        MutexLock lock(state_->mutex);
        state_->job = &job;
    }
    state_->wake.notifyOne();
    state_->work(job);
    std::exception_ptr failure;
    {
        MutexLock lock(state_->mutex);
        while (state_->isHelperInJob) {
            state_->finished.wait(lock);
        }
        // Every stripe was taken; the helper is out, so every one finished.
        state_->job = nullptr;
        failure = job.failure;
    }
    state_->wake.notifyAll();
    state_->isTaken.store(false, std::memory_order_release);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace orvello::imaging::detail
