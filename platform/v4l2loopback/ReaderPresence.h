#pragma once

#include "v4l2loopback/LoopbackSystem.h"
#include "v4l2loopback/ReaderCountSettling.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvello::v4l2loopback {

// v4l2loopback 0.13 and later queue this private event on a writer's
// descriptor whenever the number of streaming readers changes; its payload
// starts with that number as a 32-bit unsigned integer.
inline constexpr std::uint32_t kClientUsageEvent = 0x08000000u + 0x08E00000u + 1u;

// Whether any program reads the v4l2loopback device, told on a thread of its
// own whenever the answer changes (starting from "no reader").
//
// Where the module sends client-usage events (kClientUsageEvent) the writer's
// descriptor is subscribed and the count comes from the kernel (a module
// that accepts the subscription but sends no initial count is treated as one
// without events; start() waits up to 250 ms for it). Older modules
// (Debian 12 ships 0.12.7) send none: then inotify reports opens and closes
// of the node, and once the node has been quiet for the settle time the
// processes holding it open are counted through /proc/<pid>/fd, leaving out
// the writer's own descriptor (ReaderCountSettling has the rule). Processes
// of other users cannot be inspected and do not count.
//
// Created and destroyed on one thread; the handler runs on the presence
// thread, never after the destructor returns, and must not destroy this
// object. The writer's descriptor must stay open while this object lives.
class ReaderPresence {
public:
    using Handler = std::function<void(bool isReaderPresent)>;
    enum class Mode { ClientUsageEvents, OpenFileCount };

    ReaderPresence(std::shared_ptr<LoopbackSystem> system, std::string devicePath, int writerFd,
                   Handler handler,
                   std::chrono::milliseconds settleTime = std::chrono::milliseconds(300));
    ~ReaderPresence();
    ReaderPresence(const ReaderPresence&) = delete;
    ReaderPresence& operator=(const ReaderPresence&) = delete;

    // Chooses the mode and starts the thread. False (with one log line) when
    // neither mode can watch the node.
    bool start();
    Mode mode() const { return mode_; }

    // Other processes that hold the node open now; the writer's descriptor
    // is left out. Reentrant.
    int countHolders() const;

private:
    void runClientUsageEvents();
    void runOpenFileCount();
    bool drainInotify();
    void report(bool isPresent);

    const std::shared_ptr<LoopbackSystem> system_;
    const std::string devicePath_;
    const int writerFd_;
    const Handler handler_;
    ReaderCountSettling settling_;
    Mode mode_ = Mode::OpenFileCount;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    bool isReaderPresent_ = false; // on the presence thread
    std::thread thread_;
};

} // namespace orvello::v4l2loopback
