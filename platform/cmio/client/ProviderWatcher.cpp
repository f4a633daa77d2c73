/*
 * A background thread sleeps in poll() on an inotify descriptor and an eventfd, and turns
 * directory events into calls of post(). Lost provider connections reach post() too, and it queues
 * the handler with at most one block waiting. start() opens the descriptors, then activates,
 * registers and adds the watches before the thread runs; stop() deactivates first, wakes and joins
 * the thread, and only then closes the descriptors.
 */
#include "cmio/client/ProviderWatcher.h"

#include "cmio/ProviderDirectory.h"
#include "cmio/client/Hardware.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace orvello::cmio {

namespace {

const Logger& log()
{
    // Allocated once and never deleted, so logging still works while static destructors run.
    static const Logger& logger = *new Logger("io.orvello.cmio", "ProviderWatcher");
    return logger;
}

} // namespace

// Shared separately from the watcher because queued blocks and the connection-lost handler can
// outlast it; they hold weak pointers and do nothing once it is gone. The thread uses a plain
// pointer, which is valid because stop() joins it before the watcher lets go of the state.
struct ProviderWatcher::State : std::enable_shared_from_this<State> {
    dispatch::DispatchQueue& queue;
    Handler handler;
    std::filesystem::path directory;

    Mutex runLock;
    std::thread thread GUARDED_BY(runLock);
    int inotify GUARDED_BY(runLock) = -1;
    int stopEvent GUARDED_BY(runLock) = -1;
    std::uint64_t lostToken GUARDED_BY(runLock) = 0;

    // Set while started; the posted block checks it so nothing runs after stop().
    std::atomic<bool> isActive{false};
    // Coalesces changes: one posted block at a time.
    std::atomic<bool> isPosted{false};
    // Held while the handler runs, so stop() can wait for it.
    Mutex handlerLock;

    State(dispatch::DispatchQueue& q, Handler h, std::filesystem::path d)
        : queue(q), handler(std::move(h)), directory(std::move(d))
    {
    }

    void post()
    {
        // The exchange lets only the first caller queue a block; later ones rely on the block
        // already waiting.
        if (!isActive || isPosted.exchange(true)) {
            return;
        }
        queue.async([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            // Cleared before the handler runs, so a change that arrives during the call queues
            // another block. Three changes before the block starts give one call, and a fourth
            // during that call gives a second; clearing afterwards would lose the fourth.
            self->isPosted = false;
            // isActive is read under this lock. stop() clears the flag before taking the lock, so
            // either this block sees false or stop() waits for the handler to finish.
            MutexLock lock(self->handlerLock);
            if (self->isActive && self->handler) {
                self->handler();
            }
        });
    }

    // Needs no lock: start() writes it before creating the thread, and afterwards only that thread
    // touches it. -1 means the directory isn't watched, which is also what inotify_add_watch
    // returns when the directory is missing.
    int directoryWatch = -1; // the watcher thread's, once started

    void watchDirectory(int inotifyFd)
    {
        directoryWatch = inotify_add_watch(inotifyFd, directory.c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                               IN_DELETE_SELF | IN_ONLYDIR);
    }

    // Before the thread starts, so nothing that happens after start() is missed.
    void addWatches(int inotifyFd)
    {
        // The parent comes first: if the directory were tried first and created just before the
        // parent watch existed, its appearance would go unseen.
        inotify_add_watch(inotifyFd, directory.parent_path().c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        watchDirectory(inotifyFd);
    }

    void run(int inotifyFd, int stopFd)
    {
        const std::string leaf = directory.filename().string();
        // Events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Checked before the inotify descriptor, so a stop request wins over events still
            // waiting.
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
            if (length <= 0) {
                continue;
            }
            bool isChanged = false;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in length: a 16-byte header, then a name padded with NULs. For
                // "cam.sock" the kernel reports a len of 16, so the step is 32; building the
                // string from the C pointer drops the padding.
                offset += ssize_t(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                // Inside the directory, only names ending in ".sock" with something before the
                // suffix count, so "a.sock" does and ".sock" doesn't. Losing the directory itself
                // resets the watch, which lets the parent's events set it up again.
                if (event->wd == directoryWatch) {
                    if ((event->mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
                        directoryWatch = -1;
                        isChanged = true;
                    } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
                        isChanged = true;
                    }
                } else if (name == leaf && directoryWatch < 0) {
                    watchDirectory(inotifyFd); // the directory appeared
                    // Sockets created before the new watch was in place raise no event, so the
                    // appearance itself counts as a change.
                    isChanged = true;
                }
            }
            if (isChanged) {
                post();
            }
        }
    }
};

ProviderWatcher::ProviderWatcher(dispatch::DispatchQueue& queue, Handler handler,
                                 std::filesystem::path directory)
    : state_(std::make_shared<State>(queue, std::move(handler), std::move(directory)))
{
}

ProviderWatcher::~ProviderWatcher()
{
    stop();
}

bool ProviderWatcher::start()
{
    MutexLock lock(state_->runLock);
    // A joinable thread means already started. stop() joins it, which makes a later start()
    // possible.
    if (state_->thread.joinable()) {
        return true;
    }
    if (state_->directory.empty()) {
        const auto directory = providerSocketDirectory();
        if (!directory) {
            return false;
        }
        state_->directory = *directory;
    }
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd < 0 || stopFd < 0) {
        log().error("Cannot watch %s: %s", state_->directory.c_str(), std::strerror(errno));
        if (inotifyFd >= 0) {
            ::close(inotifyFd);
        }
        if (stopFd >= 0) {
            ::close(stopFd);
        }
        return false;
    }
    state_->inotify = inotifyFd;
    state_->stopEvent = stopFd;
    // Must be set before the handler is registered and the thread starts, because post() drops
    // changes while it is false.
    state_->isActive = true;
    state_->lostToken = addProviderConnectionLostHandler([weak = std::weak_ptr<State>(state_)] {
        if (const auto self = weak.lock()) {
            self->post();
        }
    });
    state_->addWatches(inotifyFd);
    state_->thread =
        std::thread([state = state_.get(), inotifyFd, stopFd] { state->run(inotifyFd, stopFd); });
    return true;
}

void ProviderWatcher::stop()
{
    MutexLock lock(state_->runLock);
    if (!state_->thread.joinable()) {
        return;
    }
    state_->isActive = false;
    removeProviderConnectionLostHandler(state_->lostToken);
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes a poll() that has no timeout.
    [[maybe_unused]] const auto written = ::write(state_->stopEvent, &one, sizeof one);
    // The descriptors are closed only after the join, so the thread can't poll a number that has
    // been closed or reused.
    state_->thread.join();
    ::close(state_->inotify);
    ::close(state_->stopEvent);
    state_->inotify = state_->stopEvent = -1;
    // On the queue itself, the caller may be the handler, which already holds handlerLock; waiting
    // for it there would deadlock.
    if (!state_->queue.isCurrent()) {
        // A handler already running finishes before stop() returns.
        MutexLock handlerLock(state_->handlerLock);
    }
}

} // namespace orvello::cmio
