/*
 * Closes and duplicates an owned descriptor; resetting to the number already held keeps it open
 * instead of closing it.
 */
#include "media/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace orvello::media {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

UniqueFd UniqueFd::duplicate() const
{
    if (fd_ < 0) {
        return UniqueFd();
    }
    return UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

} // namespace orvello::media
