#include "dispatch/SerialQueue.h"

#include "foundation/Mutex.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace orvello::dispatch {

struct SerialQueue::State {
    std::string label;
    QualityOfService qos;

    Mutex mutex;
    ConditionVariable wakeUp;
    std::deque<Block> blocks GUARDED_BY(mutex);
    bool isStopping GUARDED_BY(mutex) = false;

    std::thread thread;
    std::thread::id threadId; // written before the thread runs any block
};

namespace {

int niceValue(QualityOfService qos)
{
    switch (qos) {
    case QualityOfService::Background:
        return 10;
    case QualityOfService::Utility:
        return 5;
    case QualityOfService::Default:
    case QualityOfService::UserInitiated:
        return 0;
    case QualityOfService::UserInteractive:
        return -5;
    }
    return 0;
}

void applyThreadHints(const std::string& label, QualityOfService qos)
{
    // Thread names are limited to 15 characters: keep the end of the label,
    // which is the distinctive part ("...sessionQueue").
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
    // Raising priority needs privileges; lowering never does. Either way the
    // quality of service is only a hint, so a refusal is fine.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, niceValue(qos));
}

} // namespace

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : state_(std::make_shared<State>())
{
    state_->label = std::move(label);
    state_->qos = qos;
    // The thread holds the state, so a queue destroyed from its own thread
    // can let the thread finish on its own.
    MutexLock lock(state_->mutex);
    state_->thread = std::thread([state = state_] { run(state); });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        MutexLock lock(state_->mutex);
        state_->isStopping = true;
    }
    state_->wakeUp.notifyOne();
    if (isCurrent()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void SerialQueue::async(Block block)
{
    // Notify under the lock: once it is released the block may run and even
    // destroy this queue, so nothing here may touch the queue afterwards.
    MutexLock lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
    state_->wakeUp.notifyOne();
}

void SerialQueue::sync(const Block& block)
{
    assert(!isCurrent() && "SerialQueue::sync() called from the queue's own thread");
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool isDone = false;
    async([&] {
        block();
        std::lock_guard lock(doneMutex);
        isDone = true;
        doneCondition.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return isDone; });
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == state_->threadId;
}

const std::string& SerialQueue::label() const
{
    return state_->label;
}

QualityOfService SerialQueue::qualityOfService() const
{
    return state_->qos;
}

void SerialQueue::run(const std::shared_ptr<State>& state)
{
    {
        // Wait until the constructor has published the thread id.
        MutexLock lock(state->mutex);
    }
    applyThreadHints(state->label, state->qos);
    MutexLock lock(state->mutex);
    for (;;) {
        while (!state->isStopping && state->blocks.empty()) {
            state->wakeUp.wait(lock);
        }
        if (state->blocks.empty()) {
            return; // stopping, and everything submitted has run
        }
        Block block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        block();
        block = nullptr; // release captures on the queue, outside the lock
        lock.lock();
    }
}

} // namespace orvello::dispatch
