/*
 * Forwards the backend's system calls to the kernel through one shared, stateless object, and adds
 * an ioctl wrapper that works with any implementation of the interface.
 */
#include "capture/V4L2Interface.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvello::capture {

namespace {

class SystemV4L2Interface final : public V4L2Interface {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        return ::ioctl(fd, request, argument);
    }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override
    {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override
    {
        return ::poll(fds, count, timeoutMilliseconds);
    }
};

} // namespace

std::shared_ptr<V4L2Interface> V4L2Interface::system()
{
    // A local static is initialised once even if several threads make the first call together.
    static const auto instance = std::make_shared<SystemV4L2Interface>();
    return instance;
}

int v4l2Ioctl(V4L2Interface& v4l2, int fd, unsigned long request, void* argument)
{
    int result;
    do {
        // errno is consulted only after -1, because a successful call need not reset it. Any other
        // error returns at once with errno intact for the caller.
        result = v4l2.ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace orvello::capture
