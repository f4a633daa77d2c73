// The real CheckFiles: plain reads, bounded in size, never following a
// request into anything but what the path names.

#include "systemcheck/SystemProbes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::systemcheck {

namespace {

class SystemFiles final : public CheckFiles {
public:
    std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) override
    {
        // O_NONBLOCK: a FIFO or device put where a file was expected does not
        // hold the check.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return std::nullopt;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        std::string text;
        char buffer[16384];
        while (text.size() < maxBytes) {
            const ssize_t count =
                ::read(fd, buffer, std::min(sizeof buffer, maxBytes - text.size()));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (count == 0) {
                break;
            }
            text.append(buffer, std::size_t(count));
        }
        ::close(fd);
        return text;
    }

    std::vector<std::string> listDirectory(const std::string& path) override
    {
        std::vector<std::string> names;
        DIR* directory = ::opendir(path.c_str());
        if (directory == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(directory)) {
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
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0 || std::size_t(length) >= sizeof target) {
            return std::nullopt;
        }
        return std::string(target, std::size_t(length));
    }

    bool exists(const std::string& path) override
    {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    }
};

} // namespace

std::unique_ptr<CheckFiles> CheckFiles::system()
{
    return std::make_unique<SystemFiles>();
}

} // namespace orvello::systemcheck
