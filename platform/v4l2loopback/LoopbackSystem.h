#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvello::v4l2loopback {

// The operating-system calls the v4l2loopback bridge makes, and nothing
// else: the real implementation passes them to the kernel, a test passes
// them to a fake device and a fake /proc and /sys. Calls that stand for a
// system call behave like it: -1 with errno set on failure.
//
// Implementations are thread-safe: the writer thread and the presence
// thread call at the same time, on different descriptors.
class LoopbackSystem {
public:
    virtual ~LoopbackSystem() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) = 0;
    // inotify_init1(IN_NONBLOCK | IN_CLOEXEC) and inotify_add_watch(2).
    virtual int inotifyInit() = 0;
    virtual int inotifyAddWatch(int fd, const char* path, std::uint32_t mask) = 0;

    // The names in a directory ("." and ".." left out); empty when it cannot
    // be read.
    virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
    // The target of a symbolic link, or nothing.
    virtual std::optional<std::string> readLink(const std::string& path) = 0;
    // The first few kilobytes of a small text file (sysfs attributes), or
    // nothing when it cannot be read.
    virtual std::optional<std::string> readTextFile(const std::string& path) = 0;
    // Reads a text file of any length (/proc/<pid>/maps) line by line, without
    // the line's end, until `matches` says true; whether one did. False when
    // the file cannot be read. The kernel's file unless overridden.
    virtual bool anyLine(const std::string& path,
                         const std::function<bool(std::string_view line)>& matches);
    virtual pid_t processId() = 0;

    // The kernel's. One instance for the process.
    static std::shared_ptr<LoopbackSystem> system();
};

// ioctl() retried while it is interrupted by a signal.
int retryingIoctl(LoopbackSystem& system, int fd, unsigned long request, void* argument);

} // namespace orvello::v4l2loopback
