#pragma once

#include "v4l2loopback/LoopbackSystem.h"
#include "v4l2loopback/ReaderCountSettling.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvello::v4l2loopback {

// v4l2loopback 0.13 and later queue this private event on a writer's
// descriptor whenever the number of streaming readers changes; its payload
// starts with that number as a 32-bit unsigned integer.
inline constexpr std::uint32_t kClientUsageEvent = 0x08000000u + 0x08E00000u + 1u;

// Whether any program reads the v4l2loopback device, told on a thread of its
// own whenever the answer changes (starting from "no reader").
//
// A reader is a program that streams from the device. One that opens it,
// asks its capabilities and formats and closes it again (a browser listing
// cameras, a call program probing them every few seconds, v4l2-ctl) or keeps
// it open without streaming is none, and must never start the camera.
//
// Where the module sends client-usage events (kClientUsageEvent) the writer's
// descriptor is subscribed and the count of streaming readers comes from the
// kernel (a module that accepts the subscription but sends no initial count
// is treated as one without events; start() waits up to 250 ms for it).
// Older modules (Debian 12 ships 0.12.7) send none and tell the writer
// nothing about their readers. Then inotify reports opens and closes of the
// node, and once the node has been quiet for the settle time the processes
// holding it open are found through /proc/<pid>/fd, leaving out the writer's
// own descriptor; of those, a process that maps the device's buffers
// (/proc/<pid>/maps names the node) streams: every V4L2 reader maps them
// before VIDIOC_STREAMON, a probe never does. While anyone holds the node,
// its holders are looked at again every 500 ms, since a program may start or
// stop streaming without opening or closing the node (ReaderCountSettling
// has the rule). Processes of other users cannot be inspected and do not
// count; nor does a reader that uses read() instead of mapped buffers.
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
    // Of those, the processes that stream from it (map its buffers).
    int countStreamingReaders() const;

private:
    // Looks at every process, or only at `among`; the holders found go to
    // `holders` when given.
    ReaderCountSettling::Count countReaders(const std::vector<pid_t>* among,
                                            std::vector<pid_t>* holders) const;
    bool holdsNode(pid_t process, bool isSelf) const;
    bool mapsNode(pid_t process) const;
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
    std::vector<pid_t> holders_;   // of the last full count; presence thread
    std::thread thread_;
};

} // namespace orvello::v4l2loopback
