#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvello::sysext::loopback {

// The file operations of the privileged helper, written so that what lies at
// a path (a symbolic link, a FIFO, a device, a hard link to another file, a
// file of any size) never changes what they do. Reentrant.

// The text of a regular file of at most `limit` bytes. Opening never blocks
// (a FIFO is refused, not waited for) and never follows a symbolic link
// unless asked to.
struct FileText {
    enum class Status { Read, Missing, NotRegular, TooLarge, Unreadable };
    Status status = Status::Missing;
    std::string text;
};
FileText readBoundedFile(const std::filesystem::path& path, std::size_t limit,
                         bool isSymlinkFollowed);

// What the status means, for a message ("is not a regular file").
std::string describe(FileText::Status status);

// Writes the text, mode 0644, into a file created beside the path under a
// name of its own (O_EXCL, never an existing file), flushes it and renames
// it over the path, so a reader or a boot sees the old file or the new one,
// never half of one. Says why on standard error when it fails.
bool replaceFile(const std::filesystem::path& path, std::string_view text);

// Removes the file (a symbolic link itself, not what it names); true when it
// is gone or was never there.
bool removeFile(const std::filesystem::path& path);

// An exclusive flock(2) on a lock file only root may write, held for the
// object's life, so that helpers started at the same time run one after the
// other. The file is refused when it is no regular file of the effective
// user with a single link.
class HelperLock {
public:
    static std::optional<HelperLock> acquire(const std::filesystem::path& path);
    HelperLock(HelperLock&& other) noexcept;
    HelperLock& operator=(HelperLock&&) = delete;
    HelperLock(const HelperLock&) = delete;
    ~HelperLock();

private:
    explicit HelperLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace orvello::sysext::loopback
