#pragma once

#include "v4l2loopback/LoopbackSystem.h"

#include <cstdint>
#include <deque>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvello::v4l2loopback::testing {

// How a fake v4l2loopback node behaves.
struct FakeNodeSpec {
    // errno for open(); 0 opens.
    int openError = 0;
    // errno for VIDIOC_S_FMT; 0 accepts.
    int formatError = 0;
    // S_FMT answers with this size instead of the one asked for (0: as asked).
    std::uint32_t keptWidth = 0;
    std::uint32_t keptHeight = 0;
    bool acceptsFrameRate = true;
    // The module sends client-usage events (0.13 and later).
    bool hasClientUsageEvents = false;
    // It accepts the subscription but never sends the initial event.
    bool isSilentAfterSubscribing = false;
};

// What a fake node saw.
struct FakeNodeRecord {
    int opens = 0;
    int closes = 0;
    v4l2_format format{};
    v4l2_streamparm parameters{};
    std::uint64_t writes = 0;
    std::vector<std::uint8_t> lastWrite;
    // The first byte of every write, in order (a luma value in YUYV).
    std::vector<std::uint8_t> firstBytes;
};

// The kernel as the v4l2loopback bridge sees it, in memory: V4L2 nodes,
// sysfs attributes, /proc/<pid>/fd links and inotify. Descriptors are real
// (eventfds for nodes, a pipe for inotify), so they mix with the real ones in
// poll(). Opening and closing a watched node queues an inotify event, as the
// kernel does; a test adds other processes' opens with holdOpen/release.
//
// Thread-safe.
class FakeLoopbackSystem final : public LoopbackSystem {
public:
    static constexpr pid_t kOwnProcess = 4242;

    FakeLoopbackSystem() = default;
    ~FakeLoopbackSystem() override;

    void addNode(const std::string& path, FakeNodeSpec spec = {});
    // Makes writes to the node fail with this errno (0: succeed again).
    void setWriteError(const std::string& path, int error);
    FakeNodeRecord record(const std::string& path) const;

    void setTextFile(const std::string& path, std::string text);
    // A sysfs entry /sys/class/video4linux/<node>/name.
    void addVideo4LinuxName(const std::string& node, const std::string& label);

    // Another process opens the node and streams from it (maps its buffers),
    // or closes it (and unmaps it with its last descriptor). `queueEvent`
    // false leaves the inotify event out (merged with an identical one before
    // it).
    void holdOpen(pid_t pid, int fd, const std::string& path, bool queueEvent = true);
    void release(pid_t pid, int fd, bool queueEvent = true);
    // Another process opens the node without streaming: it asks for the
    // capabilities and formats only, or keeps it for later.
    void probeOpen(pid_t pid, int fd, const std::string& path);
    // A process that holds the node maps / unmaps its buffers, without
    // opening or closing it.
    void startStreaming(pid_t pid, const std::string& path);
    void stopStreaming(pid_t pid, const std::string& path);
    // A client-usage event with the number of streaming readers.
    void queueClientUsage(const std::string& path, std::uint32_t count);

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    ssize_t read(int fd, void* buffer, std::size_t size) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override;
    int inotifyInit() override;
    int inotifyAddWatch(int fd, const char* path, std::uint32_t mask) override;
    std::vector<std::string> listDirectory(const std::string& path) override;
    std::optional<std::string> readLink(const std::string& path) override;
    std::optional<std::string> readTextFile(const std::string& path) override;
    bool anyLine(const std::string& path,
                 const std::function<bool(std::string_view line)>& matches) override;
    pid_t processId() override { return kOwnProcess; }

private:
    struct Node {
        FakeNodeSpec spec;
        FakeNodeRecord record;
        int writeError = 0;
        std::deque<std::uint32_t> usageEvents;
        bool isSubscribed = false;
    };

    void queueInotifyLocked(const std::string& path, std::uint32_t mask);
    static std::string fdLink(pid_t pid, int fd);

    mutable std::mutex lock_;
    std::map<std::string, Node> nodes_;
    std::map<int, std::string> nodeFds_; // our descriptors -> node path
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> links_;
    std::map<pid_t, std::set<std::string>> mapped_; // process -> mapped nodes
    int inotifyRead_ = -1;
    int inotifyWrite_ = -1;
    std::vector<std::string> watched_;
};

} // namespace orvello::v4l2loopback::testing
