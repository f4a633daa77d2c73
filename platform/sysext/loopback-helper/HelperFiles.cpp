#include "sysext/loopback-helper/HelperFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::sysext::loopback {

namespace {

void reportError(const char* what, const std::filesystem::path& path)
{
    std::fprintf(stderr, "orvello-loopback-helper: cannot %s %s: %s\n", what, path.c_str(),
                 std::strerror(errno));
}

bool writeAll(int fd, std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        offset += std::size_t(written);
    }
    return true;
}

// A name no earlier file has: the target's name, hidden and without the
// ".conf" that modprobe and systemd read, with 64 random bits.
std::string temporaryName(const std::filesystem::path& path)
{
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        random = (static_cast<unsigned long long>(::getpid()) << 32) ^
                 static_cast<unsigned long long>(::time(nullptr));
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", random);
    return "." + path.filename().string() + ".tmp-" + suffix;
}

} // namespace

FileText readBoundedFile(const std::filesystem::path& path, std::size_t limit,
                         bool isSymlinkFollowed)
{
    FileText result;
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isSymlinkFollowed ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        result.status = errno == ENOENT  ? FileText::Status::Missing
                        : errno == ELOOP ? FileText::Status::NotRegular
                                         : FileText::Status::Unreadable;
        return result;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        result.status = FileText::Status::NotRegular;
        return result;
    }
    // sysfs reports 4096 for every attribute: the size is not trusted, the
    // read is bounded by the limit alone, and memory grows with what comes.
    result.status = FileText::Status::Read;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.status = FileText::Status::Unreadable;
            break;
        }
        if (got == 0) {
            break;
        }
        if (result.text.size() + std::size_t(got) > limit) {
            result.status = FileText::Status::TooLarge;
            break;
        }
        result.text.append(chunk, std::size_t(got));
    }
    ::close(fd);
    if (result.status != FileText::Status::Read) {
        result.text.clear();
    }
    return result;
}

std::string describe(FileText::Status status)
{
    switch (status) {
    case FileText::Status::Read:
        return "was read";
    case FileText::Status::Missing:
        return "does not exist";
    case FileText::Status::NotRegular:
        return "is not a regular file";
    case FileText::Status::TooLarge:
        return "is too large";
    case FileText::Status::Unreadable:
        break;
    }
    return "cannot be read";
}

bool replaceFile(const std::filesystem::path& path, std::string_view text)
{
    const auto directory = path.parent_path();
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        reportError("create", directory);
        return false;
    }
    const int directoryFd =
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) {
        reportError("open", directory);
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(path);
        fd = ::openat(directoryFd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        reportError("create a file in", directory);
        ::close(directoryFd);
        return false;
    }
    bool isWritten = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    isWritten = (::close(fd) == 0) && isWritten;
    if (!isWritten ||
        ::renameat(directoryFd, temporary.c_str(), directoryFd, path.filename().c_str()) != 0) {
        reportError("write", path);
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        ::close(directoryFd);
        return false;
    }
    ::fsync(directoryFd);
    ::close(directoryFd);
    return true;
}

bool removeFile(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    reportError("remove", path);
    return false;
}

std::optional<HelperLock> HelperLock::acquire(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportError("open the lock", path);
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(stderr,
                     "orvello-loopback-helper: %s is not a lock file of the administrator\n",
                     path.c_str());
        ::close(fd);
        return std::nullopt;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            reportError("lock", path);
            ::close(fd);
            return std::nullopt;
        }
    }
    return HelperLock(fd);
}

HelperLock::HelperLock(HelperLock&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

HelperLock::~HelperLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace orvello::sysext::loopback
