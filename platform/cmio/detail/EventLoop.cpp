/*
 * Waits on an epoll set that holds the callers' descriptors and an eventfd for waking. create()
 * builds both before any thread exists, so descriptors can be added ahead of start(). The thread
 * then sits in run(), handing each ready token to the handler until stop() raises the flag and
 * writes to the eventfd.
 */
#include "cmio/detail/EventLoop.h"

#include "cmio/detail/ThreadHints.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

constexpr std::uint64_t kWakeToken = 0;
constexpr int kMaxEventsPerWait = 32;

} // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create()
{
    media::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        return Error{errno, std::string("epoll_create1 failed: ") + std::strerror(errno)};
    }
    media::UniqueFd wakeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeEvent) {
        return Error{errno, std::string("eventfd failed: ") + std::strerror(errno)};
    }
    epoll_event event{EPOLLIN, {.u64 = kWakeToken}};
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeEvent.get(), &event) != 0) {
        return Error{errno, std::string("epoll_ctl failed: ") + std::strerror(errno)};
    }
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(epoll), std::move(wakeEvent)));
}

EventLoop::EventLoop(media::UniqueFd epoll, media::UniqueFd wakeEvent)
    : epoll_(std::move(epoll)), wakeEvent_(std::move(wakeEvent))
{
}

EventLoop::~EventLoop()
{
    stop();
}

bool EventLoop::add(int descriptor, std::uint64_t token)
{
    // Level-triggered, as EPOLLET is not set: a descriptor with input left unread is reported
    // again at the next wait, so a handler may stop reading early.
    epoll_event event{EPOLLIN, {.u64 = token}};
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event) == 0;
}

// An event already fetched in the current batch can still reach the handler after this, so
// handlers must cope with a token they no longer know.
void EventLoop::remove(int descriptor)
{
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, descriptor, nullptr);
}

void EventLoop::start(const char* threadName, const Logger& log, EventHandler onEvent)
{
    // The name and the log are captured by address, so both must outlive the thread.
    thread_ = std::thread([this, threadName, &log, onEvent = std::move(onEvent)] {
        threadId_ = std::this_thread::get_id();
        applyFrameThreadHints(threadName);
        run(log, onEvent);
    });
    // Stored on both sides: the thread's own store makes isLoopThread() right in its first
    // handler, this one as soon as start() returns.
    threadId_ = thread_.get_id();
}

void EventLoop::stop()
{
    // The flag goes up before the write; the other way round, the loop could drain the wake-up,
    // still read false and wait again without end.
    isStopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeEvent_.get(), &one, sizeof one);
    if (isLoopThread()) {
        return; // asked from a handler; thread_ is the starting thread's to touch
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventLoop::run(const Logger& log, const EventHandler& onEvent)
{
    epoll_event events[kMaxEventsPerWait];
    while (!isStopping_) {
        const int count = ::epoll_wait(epoll_.get(), events, kMaxEventsPerWait, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            log.error("epoll_wait failed: %s", std::strerror(errno));
            return;
        }
        // Checking the flag between events drops the rest of a batch once stop() was called.
        for (int i = 0; i < count && !isStopping_; ++i) {
            if (events[i].data.u64 == kWakeToken) {
                std::uint64_t value;
                [[maybe_unused]] const auto drained =
                    ::read(wakeEvent_.get(), &value, sizeof value);
                continue;
            }
            onEvent(events[i].data.u64, events[i].events);
        }
    }
}

} // namespace orvello::cmio::detail
