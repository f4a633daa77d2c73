#pragma once

#include "foundation/Log.h"
#include "foundation/Result.h"
#include "media/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace orvello::cmio::detail {

// One thread waiting on descriptors (epoll) and on a wake-up (eventfd), for
// either side of the camera device service: the provider's I/O thread and an
// application's delivery thread are each one of these.
//
// Runs its handler on its own thread; owned by the service core or the
// client registry that created it, which must not destroy it on that thread
// (the thread cannot wait for itself to end). add(), remove() and stop() may
// be called from any thread.
class EventLoop {
public:
    // Called on the loop's thread for each ready descriptor, with the token
    // it was added with and the epoll event bits.
    using EventHandler = std::function<void(std::uint64_t token, std::uint32_t events)>;

    // The epoll set and the wake-up eventfd; an error (errno) if either
    // cannot be made. Token 0 is the loop's own.
    static Result<std::unique_ptr<EventLoop>> create();

    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches the descriptor for input; whether epoll took it.
    bool add(int descriptor, std::uint64_t token);
    void remove(int descriptor);

    // Starts the thread (named `threadName`, with the frame path's thread
    // hints). Events are handled until stop(); `log` reports a failing wait.
    void start(const char* threadName, const Logger& log, EventHandler onEvent);
    // Makes the thread end after the event it is handling, and waits for
    // that; on the loop's own thread it only asks.
    void stop();

    bool isStopping() const { return isStopping_.load(); }
    bool isLoopThread() const { return threadId_.load() == std::this_thread::get_id(); }

private:
    EventLoop(media::UniqueFd epoll, media::UniqueFd wakeEvent);
    void run(const Logger& log, const EventHandler& onEvent);

    const media::UniqueFd epoll_;
    const media::UniqueFd wakeEvent_;
    std::atomic<bool> isStopping_{false};
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

} // namespace orvello::cmio::detail
