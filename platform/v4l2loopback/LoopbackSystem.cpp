#include "v4l2loopback/LoopbackSystem.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvello::v4l2loopback {

namespace {

class KernelLoopbackSystem final : public LoopbackSystem {
public:
    // O_CLOEXEC keeps the descriptor out of programs this process executes, which would otherwise
    // hold the node open. No mode is passed, so flags must not contain O_CREAT.
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        return ::ioctl(fd, request, argument);
    }
    ssize_t write(int fd, const void* data, std::size_t size) override
    {
        return ::write(fd, data, size);
    }
    ssize_t read(int fd, void* buffer, std::size_t size) override
    {
        return ::read(fd, buffer, size);
    }
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override
    {
        return ::poll(fds, count, timeoutMilliseconds);
    }
    // Being non-blocking, a read with no event pending returns -1 with EAGAIN instead of waiting.
    int inotifyInit() override { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
    int inotifyAddWatch(int fd, const char* path, std::uint32_t mask) override
    {
        return ::inotify_add_watch(fd, path, mask);
    }

    std::vector<std::string> listDirectory(const std::string& path) override
    {
        std::vector<std::string> names;
        DIR* directory = ::opendir(path.c_str());
        if (directory == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(directory)) {
            // Copied because the next readdir() may overwrite the entry.
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(directory);
        return names;
    }

    std::optional<std::string> readLink(const std::string& path) override
    {
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        // readlink() cuts a long target without an error, so a result that fills the buffer may be
        // incomplete and is refused; 4095 bytes is the longest accepted. It adds no terminator
        // either, hence the explicit length below.
        if (length < 0 || std::size_t(length) >= target.size()) {
            return std::nullopt;
        }
        return std::string(target.data(), std::size_t(length));
    }

    std::optional<std::string> readTextFile(const std::string& path) override
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        std::array<char, 4096> text{};
        ssize_t length;
        // A single successful read is enough here: at most 4096 bytes are returned, and an empty
        // file gives an empty string, not nullopt.
        do {
            length = ::read(fd, text.data(), text.size());
        } while (length < 0 && errno == EINTR);
        ::close(fd);
        if (length < 0) {
            return std::nullopt;
        }
        return std::string(text.data(), std::size_t(length));
    }

    pid_t processId() override { return ::getpid(); }
};

} // namespace

bool LoopbackSystem::anyLine(const std::string& path,
                             const std::function<bool(std::string_view line)>& matches)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 16384> chunk{};
    std::string line;
    bool isMatched = false;
    for (;;) {
        const ssize_t length = ::read(fd, chunk.data(), chunk.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            break;
        }
        std::string_view rest(chunk.data(), std::size_t(length));
        while (!isMatched) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) {
                line.append(rest);
                break;
            }
            line.append(rest.substr(0, end));
            isMatched = matches(line);
            line.clear();
            rest.remove_prefix(end + 1);
        }
        if (isMatched) {
            break;
        }
    }
    ::close(fd);
    return isMatched || (!line.empty() && matches(line));
}

std::shared_ptr<LoopbackSystem> LoopbackSystem::system()
{
    static const auto instance = std::make_shared<KernelLoopbackSystem>();
    return instance;
}

int retryingIoctl(LoopbackSystem& system, int fd, unsigned long request, void* argument)
{
    int result;
    do {
        // errno means something only after a -1, so both are tested; any other failure goes back
        // to the caller with errno intact.
        result = system.ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace orvello::v4l2loopback
