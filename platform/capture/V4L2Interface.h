#pragma once

#include <cstddef>
#include <memory>
#include <poll.h>
#include <sys/types.h>

namespace orvello::capture {

// The system calls the V4L2 backend makes, and nothing else: the real
// implementation passes them to the kernel, a test passes them to a fake
// device. Each call behaves like its system call: -1 (MAP_FAILED for mmap)
// with errno set on failure.
//
// Implementations are thread-safe: the capture thread and the session queue
// may call at the same time, on different descriptors.
class V4L2Interface {
public:
    virtual ~V4L2Interface() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) = 0;

    // The kernel's V4L2: open(2), close(2), ioctl(2), mmap(2), munmap(2),
    // poll(2). One instance for the process.
    static std::shared_ptr<V4L2Interface> system();
};

// ioctl() retried while it is interrupted by a signal.
int v4l2Ioctl(V4L2Interface& v4l2, int fd, unsigned long request, void* argument);

} // namespace orvello::capture
