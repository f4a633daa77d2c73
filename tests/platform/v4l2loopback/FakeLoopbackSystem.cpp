#include "FakeLoopbackSystem.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace orvello::v4l2loopback::testing {

FakeLoopbackSystem::~FakeLoopbackSystem()
{
    for (const auto& [fd, path] : nodeFds_) {
        ::close(fd);
    }
    if (inotifyRead_ >= 0) {
        ::close(inotifyRead_);
        ::close(inotifyWrite_);
    }
}

void FakeLoopbackSystem::addNode(const std::string& path, FakeNodeSpec spec)
{
    std::lock_guard guard(lock_);
    nodes_[path].spec = spec;
}

void FakeLoopbackSystem::setWriteError(const std::string& path, int error)
{
    std::lock_guard guard(lock_);
    nodes_[path].writeError = error;
}

FakeNodeRecord FakeLoopbackSystem::record(const std::string& path) const
{
    std::lock_guard guard(lock_);
    const auto node = nodes_.find(path);
    return node == nodes_.end() ? FakeNodeRecord{} : node->second.record;
}

void FakeLoopbackSystem::setTextFile(const std::string& path, std::string text)
{
    std::lock_guard guard(lock_);
    files_[path] = std::move(text);
}

void FakeLoopbackSystem::addVideo4LinuxName(const std::string& node, const std::string& label)
{
    setTextFile("/sys/class/video4linux/" + node + "/name", label + "\n");
}

std::string FakeLoopbackSystem::fdLink(pid_t pid, int fd)
{
    return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

void FakeLoopbackSystem::queueInotifyLocked(const std::string& path, std::uint32_t mask)
{
    if (inotifyWrite_ < 0 || std::find(watched_.begin(), watched_.end(), path) == watched_.end()) {
        return;
    }
    inotify_event event{};
    event.wd = 1;
    event.mask = mask;
    [[maybe_unused]] const ssize_t written = ::write(inotifyWrite_, &event, sizeof event);
}

void FakeLoopbackSystem::holdOpen(pid_t pid, int fd, const std::string& path, bool queueEvent)
{
    std::lock_guard guard(lock_);
    links_[fdLink(pid, fd)] = path;
    mapped_[pid].insert(path);
    if (queueEvent) {
        queueInotifyLocked(path, IN_OPEN);
    }
}

void FakeLoopbackSystem::probeOpen(pid_t pid, int fd, const std::string& path)
{
    std::lock_guard guard(lock_);
    links_[fdLink(pid, fd)] = path;
    queueInotifyLocked(path, IN_OPEN);
}

void FakeLoopbackSystem::startStreaming(pid_t pid, const std::string& path)
{
    std::lock_guard guard(lock_);
    mapped_[pid].insert(path);
}

void FakeLoopbackSystem::stopStreaming(pid_t pid, const std::string& path)
{
    std::lock_guard guard(lock_);
    mapped_[pid].erase(path);
}

void FakeLoopbackSystem::release(pid_t pid, int fd, bool queueEvent)
{
    std::lock_guard guard(lock_);
    const auto link = links_.find(fdLink(pid, fd));
    if (link == links_.end()) {
        return;
    }
    const std::string path = link->second;
    links_.erase(link);
    const std::string prefix = "/proc/" + std::to_string(pid) + "/fd/";
    const bool isStillHeld = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.first.compare(0, prefix.size(), prefix) == 0 && entry.second == path;
    });
    if (!isStillHeld) {
        mapped_[pid].erase(path);
    }
    if (queueEvent) {
        queueInotifyLocked(path, IN_CLOSE_NOWRITE);
    }
}

void FakeLoopbackSystem::queueClientUsage(const std::string& path, std::uint32_t count)
{
    std::lock_guard guard(lock_);
    nodes_[path].usageEvents.push_back(count);
}

int FakeLoopbackSystem::open(const char* path, int)
{
    std::lock_guard guard(lock_);
    const auto node = nodes_.find(path);
    if (node == nodes_.end()) {
        errno = ENOENT;
        return -1;
    }
    if (node->second.spec.openError != 0) {
        errno = node->second.spec.openError;
        return -1;
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nodeFds_[fd] = path;
    ++node->second.record.opens;
    links_[fdLink(kOwnProcess, fd)] = path;
    queueInotifyLocked(path, IN_OPEN);
    return fd;
}

int FakeLoopbackSystem::close(int fd)
{
    std::lock_guard guard(lock_);
    if (fd >= 0 && fd == inotifyRead_) {
        ::close(inotifyWrite_);
        inotifyRead_ = inotifyWrite_ = -1;
        watched_.clear();
        return ::close(fd);
    }
    const auto open = nodeFds_.find(fd);
    if (open == nodeFds_.end()) {
        return ::close(fd);
    }
    const std::string path = open->second;
    nodeFds_.erase(open);
    links_.erase(fdLink(kOwnProcess, fd));
    auto& node = nodes_[path];
    ++node.record.closes;
    node.isSubscribed = false;
    queueInotifyLocked(path, IN_CLOSE_WRITE);
    return ::close(fd);
}

int FakeLoopbackSystem::ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard guard(lock_);
    const auto open = nodeFds_.find(fd);
    if (open == nodeFds_.end()) {
        errno = EBADF;
        return -1;
    }
    Node& node = nodes_[open->second];
    switch (request) {
    case VIDIOC_S_FMT: {
        auto& format = *static_cast<v4l2_format*>(argument);
        if (format.type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
            errno = EINVAL;
            return -1;
        }
        if (node.spec.formatError != 0) {
            errno = node.spec.formatError;
            return -1;
        }
        if (node.spec.keptWidth != 0) {
            format.fmt.pix.width = node.spec.keptWidth;
            format.fmt.pix.height = node.spec.keptHeight;
        }
        // As the V4L2 core does: without the magic in priv the extended
        // fields (colour encoding, quantization, transfer) are cleared.
        if (format.fmt.pix.priv != V4L2_PIX_FMT_PRIV_MAGIC) {
            format.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
            format.fmt.pix.flags = 0;
            format.fmt.pix.ycbcr_enc = 0;
            format.fmt.pix.quantization = 0;
            format.fmt.pix.xfer_func = 0;
        }
        // As v4l2loopback 0.12.7 does: sRGB whatever was asked, and the
        // image size rounded up to whole pages.
        constexpr std::uint32_t kPageSize = 4096;
        format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        format.fmt.pix.bytesperline = format.fmt.pix.width * 2;
        format.fmt.pix.sizeimage =
            (format.fmt.pix.bytesperline * format.fmt.pix.height + kPageSize - 1) / kPageSize *
            kPageSize;
        node.record.format = format;
        return 0;
    }
    case VIDIOC_S_PARM: {
        const auto& parameters = *static_cast<v4l2_streamparm*>(argument);
        if (!node.spec.acceptsFrameRate) {
            errno = EINVAL;
            return -1;
        }
        node.record.parameters = parameters;
        return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT: {
        const auto& subscription = *static_cast<v4l2_event_subscription*>(argument);
        if (!node.spec.hasClientUsageEvents || subscription.type != 0x10E00001u) {
            errno = EINVAL;
            return -1;
        }
        node.isSubscribed = true;
        if ((subscription.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) != 0 &&
            !node.spec.isSilentAfterSubscribing) {
            // The count now: nobody streams yet.
            node.usageEvents.push_back(0);
        }
        return 0;
    }
    case VIDIOC_UNSUBSCRIBE_EVENT:
        node.isSubscribed = false;
        node.usageEvents.clear();
        return 0;
    case VIDIOC_DQEVENT: {
        if (!node.isSubscribed || node.usageEvents.empty()) {
            errno = ENOENT;
            return -1;
        }
        auto& event = *static_cast<v4l2_event*>(argument);
        event = v4l2_event{};
        event.type = 0x10E00001u;
        const std::uint32_t count = node.usageEvents.front();
        node.usageEvents.pop_front();
        std::memcpy(event.u.data, &count, sizeof count);
        event.pending = std::uint32_t(node.usageEvents.size());
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

ssize_t FakeLoopbackSystem::write(int fd, const void* data, std::size_t size)
{
    std::lock_guard guard(lock_);
    const auto open = nodeFds_.find(fd);
    if (open == nodeFds_.end()) {
        errno = EBADF;
        return -1;
    }
    Node& node = nodes_[open->second];
    if (node.writeError != 0) {
        errno = node.writeError;
        return -1;
    }
    ++node.record.writes;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    node.record.lastWrite.assign(bytes, bytes + size);
    if (size > 0) {
        node.record.firstBytes.push_back(bytes[0]);
    }
    return ssize_t(size);
}

ssize_t FakeLoopbackSystem::read(int fd, void* buffer, std::size_t size)
{
    return ::read(fd, buffer, size);
}

int FakeLoopbackSystem::poll(pollfd* fds, nfds_t count, int timeoutMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        int ready = 0;
        // The real descriptors (the inotify pipe, the caller's eventfds).
        std::vector<pollfd> real;
        std::vector<nfds_t> index;
        {
            std::lock_guard guard(lock_);
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = 0;
                const auto open = nodeFds_.find(fds[i].fd);
                if (open == nodeFds_.end()) {
                    real.push_back(fds[i]);
                    index.push_back(i);
                } else if ((fds[i].events & POLLPRI) != 0) {
                    const Node& node = nodes_[open->second];
                    if (node.isSubscribed && !node.usageEvents.empty()) {
                        fds[i].revents = POLLPRI;
                        ++ready;
                    }
                }
            }
        }
        const int realReady = ::poll(real.data(), real.size(), ready > 0 ? 0 : 2);
        if (realReady > 0) {
            for (std::size_t j = 0; j < real.size(); ++j) {
                fds[index[j]].revents = real[j].revents;
            }
            ready += realReady;
        }
        if (ready > 0 || (timeoutMilliseconds >= 0 && Clock::now() >= deadline)) {
            return ready;
        }
    }
}

int FakeLoopbackSystem::inotifyInit()
{
    std::lock_guard guard(lock_);
    if (inotifyRead_ >= 0) {
        errno = EMFILE;
        return -1;
    }
    int pipe[2];
    if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return -1;
    }
    inotifyRead_ = pipe[0];
    inotifyWrite_ = pipe[1];
    return inotifyRead_;
}

int FakeLoopbackSystem::inotifyAddWatch(int fd, const char* path, std::uint32_t)
{
    std::lock_guard guard(lock_);
    if (fd != inotifyRead_ || nodes_.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    watched_.emplace_back(path);
    return 1;
}

std::vector<std::string> FakeLoopbackSystem::listDirectory(const std::string& path)
{
    std::lock_guard guard(lock_);
    const std::string prefix = path + "/";
    std::set<std::string> names;
    for (const auto* entries : {&files_, &links_}) {
        for (const auto& [entry, value] : *entries) {
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                const auto rest = entry.substr(prefix.size());
                names.insert(rest.substr(0, rest.find('/')));
            }
        }
    }
    return {names.begin(), names.end()};
}

std::optional<std::string> FakeLoopbackSystem::readLink(const std::string& path)
{
    std::lock_guard guard(lock_);
    const auto link = links_.find(path);
    if (link == links_.end()) {
        return std::nullopt;
    }
    return link->second;
}

std::optional<std::string> FakeLoopbackSystem::readTextFile(const std::string& path)
{
    std::lock_guard guard(lock_);
    const auto file = files_.find(path);
    if (file == files_.end()) {
        return std::nullopt;
    }
    return file->second;
}

bool FakeLoopbackSystem::anyLine(const std::string& path,
                                 const std::function<bool(std::string_view line)>& matches)
{
    std::string text;
    {
        std::lock_guard guard(lock_);
        if (const auto file = files_.find(path); file != files_.end()) {
            text = file->second;
        } else if (path.starts_with("/proc/") && path.ends_with("/maps")) {
            // The process's libraries, then a mapping of each node it streams
            // from, in the kernel's layout.
            const std::string number = path.substr(6, path.size() - 11);
            text = "5581e2a1c000-5581e2a20000 r--p 00000000 fe:01 1316                       "
                   "/usr/bin/reader\n"
                   "7f3a1c000000-7f3a1c021000 rw-p 00000000 00:00 0 \n";
            pid_t pid = 0;
            std::from_chars(number.data(), number.data() + number.size(), pid);
            if (const auto nodes = mapped_.find(pid); nodes != mapped_.end()) {
                for (const auto& node : nodes->second) {
                    text += "7f3a24bfc000-7f3a24ffd000 rw-s 00000000 00:05 1042                    "
                            "   " +
                            node + "\n";
                }
            }
            text += "7ffd5e2f0000-7ffd5e311000 rw-p 00000000 00:00 0                          "
                    "[stack]\n";
        } else {
            return false;
        }
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (matches(rest.substr(0, end))) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

} // namespace orvello::v4l2loopback::testing
