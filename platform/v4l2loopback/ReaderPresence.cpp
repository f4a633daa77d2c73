#include "v4l2loopback/ReaderPresence.h"

#include "foundation/Log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvello::v4l2loopback {

namespace {

using Clock = ReaderCountSettling::Clock;

constexpr int kInitialEventTimeoutMilliseconds = 250;

const Logger& logger()
{
    // Allocated once and not freed, so that logging still works in code that runs during static
    // destruction.
    static const Logger& instance = *new Logger("io.orvello.v4l2loopback", "Presence");
    return instance;
}

bool isProcessDirectory(const std::string& name)
{
    // The name must be non-empty because all_of is true for an empty range. "1234" passes, "self"
    // and "sys" do not.
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

ReaderPresence::ReaderPresence(std::shared_ptr<LoopbackSystem> system, std::string devicePath,
                               int writerFd, Handler handler, std::chrono::milliseconds settleTime)
    : system_(std::move(system)), devicePath_(std::move(devicePath)), writerFd_(writerFd),
      handler_(std::move(handler)), settling_(settleTime)
{
}

ReaderPresence::~ReaderPresence()
{
    // The order matters: wake the loop, join it, and only then close the descriptors. Closing
    // first would leave the thread polling numbers that another open could reuse. The thread is
    // not joinable when start() was not called or failed, and then only the closing remains.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
    if (inotifyFd_ >= 0) {
        system_->close(inotifyFd_);
    }
}

bool ReaderPresence::start()
{
    // Created before either thread starts, since both loops poll it to learn that they must stop.
    // Call start() once per object: assigning to thread_ while it is running would terminate the
    // program.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        logger().error("Failed to create an eventfd: %s", std::strerror(errno));
        return false;
    }
    v4l2_event_subscription subscription{};
    subscription.type = kClientUsageEvent;
    subscription.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    if (retryingIoctl(*system_, writerFd_, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0) {
        // A module that sends the event queues the current count at once; one
        // that accepted the subscription without ever sending is counted by
        // its open files instead.
        pollfd initial{writerFd_, POLLPRI, 0};
        // Polling leaves the initial event in the queue, so the first pass of
        // runClientUsageEvents() dequeues it and reports a reader that was streaming before the
        // subscription.
        if (system_->poll(&initial, 1, kInitialEventTimeoutMilliseconds) > 0 &&
            (initial.revents & POLLPRI) != 0) {
            mode_ = Mode::ClientUsageEvents;
            logger().debug("%s reports its readers", devicePath_.c_str());
            thread_ = std::thread([this] { runClientUsageEvents(); });
            return true;
        }
        // Nothing dequeues driver events in the other mode, so the subscription is given up first.
        retryingIoctl(*system_, writerFd_, VIDIOC_UNSUBSCRIBE_EVENT, &subscription);
    }

    mode_ = Mode::OpenFileCount;
    inotifyFd_ = system_->inotifyInit();
    // The watch is set before the first count is scheduled, so an open in between leaves an event
    // instead of being missed. After a failure the descriptors stay with the object until the
    // destructor closes them.
    if (inotifyFd_ < 0 ||
        system_->inotifyAddWatch(inotifyFd_, devicePath_.c_str(),
                                 IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        logger().error("Failed to watch %s: %s", devicePath_.c_str(), std::strerror(errno));
        return false;
    }
    logger().debug("counting the readers of %s by their open files", devicePath_.c_str());
    // A reader may hold the node already.
    settling_.noteActivity(Clock::now());
    thread_ = std::thread([this] { runOpenFileCount(); });
    return true;
}

void ReaderPresence::report(bool isPresent)
{
    // The flag starts as false, so a first count of zero does not call the handler.
    if (isPresent == isReaderPresent_) {
        return;
    }
    isReaderPresent_ = isPresent;
    logger().debug("%s: %s", devicePath_.c_str(), isPresent ? "a reader is present" : "no reader");
    handler_(isPresent);
}

void ReaderPresence::runClientUsageEvents()
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{writerFd_, POLLPRI, 0}, pollfd{stopFd_, POLLIN, 0}};
        const int ready = system_->poll(fds.data(), fds.size(), -1);
        // An interrupted wait is not a failure: no descriptor is marked ready, so the pass ends at
        // the continue below and polls again.
        if (ready < 0 && errno != EINTR) {
            logger().error("Failed to wait for events of %s: %s", devicePath_.c_str(),
                           std::strerror(errno));
            return;
        }
        // Looked at before the device, so a stop request wins over events that arrive with it.
        if (fds[1].revents != 0) {
            return;
        }
        // An error or hang-up ends the watch only when no event is queued with it; otherwise the
        // events are read first. The reader is reported as gone because no later change will be
        // seen.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLPRI) == 0) {
            report(false);
            return;
        }
        if ((fds[0].revents & POLLPRI) == 0) {
            continue;
        }
        // Every queued event: only the last count matters.
        for (;;) {
            v4l2_event event{};
            if (retryingIoctl(*system_, writerFd_, VIDIOC_DQEVENT, &event) < 0) {
                break;
            }
            if (event.type == kClientUsageEvent) {
                std::uint32_t count = 0;
                std::memcpy(&count, event.u.data, sizeof count);
                // Each dequeued count passes through report(). From "no reader", queued counts of
                // 1, 2 and 0 call the handler with true and then false; the 2 changes nothing.
                report(count > 0);
            }
            // pending is the number of events still queued. Asking again at zero would wait on a
            // blocking descriptor, and the stop request would go unnoticed.
            if (event.pending == 0) {
                break;
            }
        }
    }
}

// Empties the inotify queue and tells whether anything was in it. The loop ends when a read yields
// nothing or fails, so it depends on a descriptor that does not block.
bool ReaderPresence::drainInotify()
{
    bool wasActivity = false;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t length = system_->read(inotifyFd_, buffer.data(), buffer.size());
        if (length <= 0) {
            return wasActivity;
        }
        // Which events came does not matter, nor how many: an open, a close
        // and an overflow all mean "count again later".
        wasActivity = true;
    }
}

void ReaderPresence::runOpenFileCount()
{
    for (;;) {
        int timeout = -1;
        if (const auto due = settling_.countDue()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
            timeout = int(std::max<decltype(wait)>(wait, 0));
        }
        std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
        const int ready = system_->poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            logger().error("Failed to wait for %s: %s", devicePath_.c_str(), std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents != 0 && drainInotify()) {
            settling_.noteActivity(Clock::now());
            continue;
        }
        const auto due = settling_.countDue();
        if (!due || Clock::now() < *due) {
            continue;
        }
        ReaderCountSettling::Count count;
        if (settling_.isFullCountDue()) {
            holders_.clear();
            count = countReaders(nullptr, &holders_);
        } else {
            count = countReaders(&holders_, nullptr);
        }
        const bool wasActivity = drainInotify();
        if (const auto changed = settling_.noteCount(Clock::now(), count, wasActivity)) {
            report(*changed);
        }
    }
}

int ReaderPresence::countHolders() const
{
    return countReaders(nullptr, nullptr).holders;
}

int ReaderPresence::countStreamingReaders() const
{
    return countReaders(nullptr, nullptr).streamingReaders;
}

ReaderCountSettling::Count ReaderPresence::countReaders(const std::vector<pid_t>* among,
                                                        std::vector<pid_t>* holders) const
{
    const pid_t self = system_->processId();
    ReaderCountSettling::Count count;
    const auto look = [&](pid_t process) {
        if (!holdsNode(process, process == self)) {
            return;
        }
        ++count.holders;
        if (holders != nullptr) {
            holders->push_back(process);
        }
        if (mapsNode(process)) {
            ++count.streamingReaders;
        }
    };
    if (among != nullptr) {
        for (const pid_t process : *among) {
            look(process);
        }
        return count;
    }
    for (const auto& process : system_->listDirectory("/proc")) {
        pid_t pid = 0;
        const char* end = process.data() + process.size();
        if (isProcessDirectory(process) && std::from_chars(process.data(), end, pid).ptr == end) {
            look(pid);
        }
    }
    return count;
}

bool ReaderPresence::holdsNode(pid_t process, bool isSelf) const
{
    const std::string ownWriter = std::to_string(writerFd_);
    const std::string fdDirectory = "/proc/" + std::to_string(process) + "/fd";
    for (const auto& fd : system_->listDirectory(fdDirectory)) {
        if (isSelf && fd == ownWriter) {
            continue;
        }
        const auto target = system_->readLink(fdDirectory + "/" + fd);
        if (target && *target == devicePath_) {
            return true;
        }
    }
    return false;
}

bool ReaderPresence::mapsNode(pid_t process) const
{
    // "start-end perms offset dev inode   pathname": the path is what
    // follows the fifth field and the blanks after it.
    return system_->anyLine(
        "/proc/" + std::to_string(process) + "/maps", [&](std::string_view line) {
            std::size_t position = 0;
            for (int field = 0; field < 5; ++field) {
                position = line.find_first_not_of(' ', position);
                if (position == std::string_view::npos) {
                    return false;
                }
                position = line.find(' ', position);
                if (position == std::string_view::npos) {
                    return false;
                }
            }
            position = line.find_first_not_of(' ', position);
            return position != std::string_view::npos && line.substr(position) == devicePath_;
        });
}

} // namespace orvello::v4l2loopback
