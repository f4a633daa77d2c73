#pragma once

#include "foundation/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvello {

// A std::mutex the thread-safety analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, like std::unique_lock; it
// may be released and taken again in between (around a callback, say).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock held. There are no
// predicate overloads: a predicate is a lambda, which the analysis checks on
// its own, without the lock. Loop instead:
//
//     while (blocks_.empty()) wakeUp_.wait(lock);
class ConditionVariable {
public:
    void notifyOne() noexcept { condition_.notify_one(); }
    void notifyAll() noexcept { condition_.notify_all(); }

    // Releases the lock while waiting; returns with it held again. Wake-ups
    // may be spurious.
    void wait(MutexLock& lock) { condition_.wait(lock.lock_); }

    template <typename Clock, typename Duration>
    std::cv_status waitUntil(MutexLock& lock,
                             const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return condition_.wait_until(lock.lock_, deadline);
    }

    template <typename Rep, typename Period>
    std::cv_status waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout)
    {
        return condition_.wait_for(lock.lock_, timeout);
    }

private:
    std::condition_variable condition_;
};

} // namespace orvello
