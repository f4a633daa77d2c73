#include "FakeV4L2Device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvello::capture::testing {

namespace {

// Distance between the mmap offsets of two buffers, shared by QUERYBUF and mmap: buffer 2 sits at
// 2 * 16777216 = 33554432. The offset field has 32 bits, so indexes 0 to 255 get distinct values.
constexpr off_t kOffsetStep = off_t(1) << 24;

// Zeroes the field, then copies at most size - 1 bytes, so the text ends in a NUL even when cut: a
// 16-byte field keeps 15 characters. The size must be at least 1, or size - 1 wraps around.
void copyText(std::uint8_t* destination, std::size_t size, const std::string& text)
{
    std::memset(destination, 0, size);
    std::memcpy(destination, text.data(), std::min(size - 1, text.size()));
}

} // namespace

FakeV4L2Device::~FakeV4L2Device()
{
    // Closes what the test left open. It takes no lock, so no other thread may still use the
    // object. The system call is named explicitly because the member close would erase from the
    // map during this loop.
    for (const auto& [fd, path] : openFds_) {
        ::close(fd);
    }
}

void FakeV4L2Device::addCamera(const std::string& path, FakeCameraSpec spec)
{
    std::lock_guard guard(lock_);
    auto camera = std::make_shared<Camera>();
    if (spec.deviceCaps == 0) {
        spec.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    }
    camera->spec = std::move(spec);
    cameras_[path] = camera;
    allCameras_.push_back(std::move(camera));
}

void FakeV4L2Device::unplug(const std::string& path)
{
    std::lock_guard guard(lock_);
    cameras_.at(path)->isUnplugged = true;
}

void FakeV4L2Device::setMaxFrames(const std::string& path, std::uint64_t maxFrames)
{
    std::lock_guard guard(lock_);
    cameras_.at(path)->maxFrames = maxFrames;
}

FakeCameraStats FakeV4L2Device::stats(const std::string& path) const
{
    std::lock_guard guard(lock_);
    return cameras_.at(path)->stats;
}

int FakeV4L2Device::open(const char* path, int)
{
    std::lock_guard guard(lock_);
    const auto it = cameras_.find(path);
    if (it == cameras_.end() || it->second->isUnplugged) {
        errno = ENOENT;
        return -1;
    }
    if (it->second->spec.openError != 0) {
        errno = it->second->spec.openError;
        return -1;
    }
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    openFds_[fd] = it->second;
    ++it->second->stats.opens;
    return fd;
}

int FakeV4L2Device::close(int fd)
{
    std::lock_guard guard(lock_);
    const auto it = openFds_.find(fd);
    if (it == openFds_.end()) {
        errno = EBADF;
        return -1;
    }
    Camera& camera = *it->second;
    if (camera.ownerFd == fd || camera.ownerFd < 0) {
        camera.ownerFd = -1;
        camera.isStreaming = false;
        camera.queueOrder.clear();
        for (auto& buffer : camera.buffers) {
            buffer.isQueued = false;
        }
        camera.stats.queuedBuffers = 0;
    }
    ++camera.stats.closes;
    openFds_.erase(it);
    ::close(fd);
    return 0;
}

int FakeV4L2Device::ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard guard(lock_);
    const auto it = openFds_.find(fd);
    if (it == openFds_.end()) {
        errno = EBADF;
        return -1;
    }
    Camera& camera = *it->second;
    ++camera.stats.ioctls;
    if (camera.isUnplugged) {
        ++camera.stats.goneReports;
        errno = ENODEV;
        return -1;
    }
    return handle(camera, fd, request, argument);
}

int FakeV4L2Device::handle(Camera& camera, int fd, unsigned long request, void* argument)
{
    const FakeCameraSpec& spec = camera.spec;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* capability = static_cast<v4l2_capability*>(argument);
        std::memset(capability, 0, sizeof(*capability));
        copyText(capability->driver, sizeof(capability->driver), spec.driver);
        copyText(capability->card, sizeof(capability->card), spec.card);
        copyText(capability->bus_info, sizeof(capability->bus_info), spec.busInfo);
        capability->capabilities = spec.deviceCaps | V4L2_CAP_DEVICE_CAPS;
        capability->device_caps = spec.deviceCaps;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(argument);
        if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
            description->index >= spec.formats.size()) {
            errno = EINVAL;
            return -1;
        }
        description->pixelformat = spec.formats[description->index].pixelFormat;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(argument);
        const auto format =
            std::find_if(spec.formats.begin(), spec.formats.end(),
                         [&](const FakeFormat& f) { return f.pixelFormat == size->pixel_format; });
        if (format == spec.formats.end()) {
            errno = EINVAL;
            return -1;
        }
        if (format->isStepwise || format->isContinuous) {
            if (size->index != 0 || format->sizes.empty()) {
                errno = EINVAL;
                return -1;
            }
            size->type =
                format->isContinuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            size->stepwise.min_width = format->sizes.front().width;
            size->stepwise.min_height = format->sizes.front().height;
            size->stepwise.max_width = format->sizes.back().width;
            size->stepwise.max_height = format->sizes.back().height;
            size->stepwise.step_width = format->isContinuous ? 1 : format->stepWidth;
            size->stepwise.step_height = format->isContinuous ? 1 : format->stepHeight;
            return 0;
        }
        if (size->index >= format->sizes.size()) {
            errno = EINVAL;
            return -1;
        }
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = format->sizes[size->index].width;
        size->discrete.height = format->sizes[size->index].height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* interval = static_cast<v4l2_frmivalenum*>(argument);
        for (const auto& format : spec.formats) {
            if (format.pixelFormat != interval->pixel_format) {
                continue;
            }
            if ((format.isStepwise || format.isContinuous) && !format.sizes.empty()) {
                const auto& first = format.sizes.front();
                const auto& last = format.sizes.back();
                const std::uint32_t stepWidth = format.isContinuous ? 1 : format.stepWidth;
                const std::uint32_t stepHeight = format.isContinuous ? 1 : format.stepHeight;
                const bool inside =
                    interval->width >= first.width && interval->width <= last.width &&
                    interval->height >= first.height && interval->height <= last.height &&
                    (interval->width - first.width) % stepWidth == 0 &&
                    (interval->height - first.height) % stepHeight == 0;
                if (inside && interval->index < last.intervals.size()) {
                    interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                    interval->discrete.numerator = last.intervals[interval->index].first;
                    interval->discrete.denominator = last.intervals[interval->index].second;
                    return 0;
                }
                break;
            }
            for (const auto& size : format.sizes) {
                if (size.width == interval->width && size.height == interval->height &&
                    interval->index < size.intervals.size()) {
                    interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                    interval->discrete.numerator = size.intervals[interval->index].first;
                    interval->discrete.denominator = size.intervals[interval->index].second;
                    return 0;
                }
            }
        }
        errno = EINVAL;
        return -1;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        if (request == VIDIOC_S_FMT) {
            if (spec.isBusy || camera.isStreaming || !camera.buffers.empty()) {
                errno = EBUSY;
                return -1;
            }
            camera.stats.setPixelFormat = format->fmt.pix.pixelformat;
            camera.stats.setWidth = format->fmt.pix.width;
            camera.stats.setHeight = format->fmt.pix.height;
            camera.pixelFormat =
                spec.forcedPixelFormat ? spec.forcedPixelFormat : format->fmt.pix.pixelformat;
            camera.width = format->fmt.pix.width;
            camera.height = format->fmt.pix.height;
            // Each plane's rows as the V4L2 documentation lays them out:
            // padded luma rows, chroma planes of YU12/YV12/422P at half the
            // stride.
            const std::uint32_t width = camera.width;
            const std::uint32_t height = camera.height;
            std::uint32_t line = 0;
            std::uint64_t image = 0;
            switch (camera.pixelFormat) {
            case V4L2_PIX_FMT_YUYV:
            case V4L2_PIX_FMT_UYVY:
            case V4L2_PIX_FMT_YVYU:
            case V4L2_PIX_FMT_VYUY:
            case V4L2_PIX_FMT_RGB565:
                line = width * 2 + spec.rowPadding;
                image = std::uint64_t(line) * height;
                break;
            case V4L2_PIX_FMT_NV12:
            case V4L2_PIX_FMT_NV21:
                line = width + spec.rowPadding;
                image = std::uint64_t(line) * height * 3 / 2;
                break;
            case V4L2_PIX_FMT_YUV420:
            case V4L2_PIX_FMT_YVU420:
                line = width + spec.rowPadding;
                image = std::uint64_t(line) * height + 2 * std::uint64_t(line / 2) * (height / 2);
                break;
            case V4L2_PIX_FMT_YUV422P:
                line = width + spec.rowPadding;
                image = std::uint64_t(line) * height + 2 * std::uint64_t(line / 2) * height;
                break;
            case V4L2_PIX_FMT_GREY:
                line = width + spec.rowPadding;
                image = std::uint64_t(line) * height;
                break;
            case V4L2_PIX_FMT_RGB24:
            case V4L2_PIX_FMT_BGR24:
                line = width * 3 + spec.rowPadding;
                image = std::uint64_t(line) * height;
                break;
            case V4L2_PIX_FMT_XBGR32:
            case V4L2_PIX_FMT_ABGR32:
            case V4L2_PIX_FMT_XRGB32:
            case V4L2_PIX_FMT_ARGB32:
                line = width * 4 + spec.rowPadding;
                image = std::uint64_t(line) * height;
                break;
            default:
                line = 0;
                image = std::uint64_t(width) * height * 2;
                break;
            }
            camera.bytesPerLine = line;
            camera.sizeImage = std::uint32_t(std::min<std::uint64_t>(image, 1u << 30));
        }
        format->fmt.pix.pixelformat = camera.pixelFormat;
        format->fmt.pix.width = camera.width;
        format->fmt.pix.height = camera.height;
        format->fmt.pix.bytesperline = camera.bytesPerLine;
        format->fmt.pix.sizeimage = camera.sizeImage;
        format->fmt.pix.field = V4L2_FIELD_NONE;
        format->fmt.pix.colorspace = spec.colorspace;
        format->fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        format->fmt.pix.ycbcr_enc = spec.ycbcrEncoding;
        format->fmt.pix.quantization = spec.quantization;
        return 0;
    }
    case VIDIOC_S_PARM: {
        auto* parameters = static_cast<v4l2_streamparm*>(argument);
        if (!spec.acceptsFrameInterval) {
            errno = ENOTTY;
            return -1;
        }
        auto& timePerFrame = parameters->parm.capture.timeperframe;
        camera.stats.setIntervalNumerator = timePerFrame.numerator;
        camera.stats.setIntervalDenominator = timePerFrame.denominator;
        camera.interval = {timePerFrame.numerator, timePerFrame.denominator};
        if (spec.adjustedInterval.second != 0) {
            // The driver runs at a rate of its own, and says so only when
            // asked again.
            camera.interval = spec.adjustedInterval;
        }
        return 0;
    }
    case VIDIOC_G_PARM: {
        auto* parameters = static_cast<v4l2_streamparm*>(argument);
        const auto interval = camera.interval.second != 0 ? camera.interval : spec.ownInterval;
        if (interval.second == 0) {
            errno = ENOTTY;
            return -1;
        }
        parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parameters->parm.capture.timeperframe.numerator = interval.first;
        parameters->parm.capture.timeperframe.denominator = interval.second;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int*>(argument) = 0;
        return 0;
    case VIDIOC_ENUMINPUT: {
        auto* input = static_cast<v4l2_input*>(argument);
        if (input->index != 0) {
            errno = EINVAL;
            return -1;
        }
        copyText(input->name, sizeof(input->name), spec.dvTimings ? "HDMI 0" : "Camera 0");
        input->type = V4L2_INPUT_TYPE_CAMERA;
        input->capabilities = spec.dvTimings ? V4L2_IN_CAP_DV_TIMINGS : 0;
        return 0;
    }
    case VIDIOC_G_DV_TIMINGS:
    case VIDIOC_QUERY_DV_TIMINGS: {
        if (!spec.dvTimings ||
            (request == VIDIOC_G_DV_TIMINGS && spec.dvTimings->answersQueryOnly)) {
            errno = spec.dvTimings ? ENODATA : ENOTTY;
            return -1;
        }
        const FakeDvTimings& given = *spec.dvTimings;
        auto* timings = static_cast<v4l2_dv_timings*>(argument);
        std::memset(timings, 0, sizeof(*timings));
        timings->type = V4L2_DV_BT_656_1120;
        timings->bt.width = given.width;
        timings->bt.height = given.height;
        timings->bt.pixelclock = given.pixelClock;
        timings->bt.interlaced = given.isInterlaced ? 1 : 0;
        // The blanking split into porches and sync, as drivers report it.
        timings->bt.hfrontporch = given.horizontalBlanking / 4;
        timings->bt.hsync = given.horizontalBlanking / 4;
        timings->bt.hbackporch = given.horizontalBlanking - 2 * (given.horizontalBlanking / 4);
        timings->bt.vfrontporch = given.verticalBlanking / 4;
        timings->bt.vsync = given.verticalBlanking / 4;
        timings->bt.vbackporch = given.verticalBlanking - 2 * (given.verticalBlanking / 4);
        timings->bt.il_vfrontporch = given.secondFieldVerticalBlanking / 2;
        timings->bt.il_vsync = 0;
        timings->bt.il_vbackporch =
            given.secondFieldVerticalBlanking - given.secondFieldVerticalBlanking / 2;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* buffers = static_cast<v4l2_requestbuffers*>(argument);
        if (buffers->memory != V4L2_MEMORY_MMAP || camera.isStreaming) {
            errno = EINVAL;
            return -1;
        }
        if (spec.isBusy) {
            errno = EBUSY;
            return -1;
        }
        if (buffers->count == 0) {
            if (camera.stats.mappedBuffers > 0) {
                errno = EBUSY;
                return -1;
            }
            camera.buffers.clear();
            camera.queueOrder.clear();
            camera.ownerFd = -1;
            camera.stats.grantedBuffers = 0;
            camera.stats.queuedBuffers = 0;
            return 0;
        }
        const std::uint32_t count = spec.grantedBuffers ? spec.grantedBuffers : buffers->count;
        camera.buffers.assign(count, Buffer{});
        for (auto& buffer : camera.buffers) {
            buffer.memory.assign(camera.sizeImage, 0);
        }
        buffers->count = count;
        camera.ownerFd = fd;
        camera.stats.grantedBuffers = int(count);
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= camera.buffers.size()) {
            errno = EINVAL;
            return -1;
        }
        Buffer& stored = camera.buffers[buffer->index];
        if (request == VIDIOC_QUERYBUF) {
            buffer->length = std::uint32_t(stored.memory.size());
            buffer->m.offset = std::uint32_t(off_t(buffer->index) * kOffsetStep);
            return 0;
        }
        if (stored.isQueued) {
            errno = EINVAL;
            return -1;
        }
        stored.isQueued = true;
        camera.queueOrder.push_back(buffer->index);
        ++camera.stats.queuedBuffers;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (!isReady(camera)) {
            errno = EAGAIN;
            return -1;
        }
        const std::uint32_t index = camera.queueOrder.front();
        camera.queueOrder.erase(camera.queueOrder.begin());
        Buffer& stored = camera.buffers[index];
        stored.isQueued = false;
        --camera.stats.queuedBuffers;
        const auto& payload = spec.frames[camera.frameCounter % spec.frames.size()];
        const std::size_t copied = std::min(payload.size(), stored.memory.size());
        std::copy_n(payload.begin(), copied, stored.memory.begin());
        ++camera.frameCounter;
        ++camera.stats.dequeued;
        buffer->index = index;
        buffer->bytesused = std::uint32_t(payload.size());
        buffer->flags = (spec.brokenEvery != 0 && camera.frameCounter % spec.brokenEvery == 0)
                            ? V4L2_BUF_FLAG_ERROR
                            : 0;
        buffer->length = std::uint32_t(stored.memory.size());
        return 0;
    }
    case VIDIOC_STREAMON:
        if (camera.buffers.empty()) {
            errno = EINVAL;
            return -1;
        }
        camera.isStreaming = true;
        ++camera.stats.streamOns;
        return 0;
    case VIDIOC_STREAMOFF:
        camera.isStreaming = false;
        camera.queueOrder.clear();
        for (auto& buffer : camera.buffers) {
            buffer.isQueued = false;
        }
        camera.stats.queuedBuffers = 0;
        ++camera.stats.streamOffs;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

// The one readiness rule for poll and DQBUF, so the two agree. The caller holds the lock. With
// maxFrames at 3, counters 0, 1 and 2 pass.
bool FakeV4L2Device::isReady(const Camera& camera) const
{
    return camera.isStreaming && !camera.queueOrder.empty() && !camera.spec.frames.empty() &&
           (camera.maxFrames == 0 || camera.frameCounter < camera.maxFrames);
}

void* FakeV4L2Device::mmap(std::size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard guard(lock_);
    const auto it = openFds_.find(fd);
    if (it == openFds_.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    Camera& camera = *it->second;
    const auto index = std::size_t(offset / kOffsetStep);
    if (offset % kOffsetStep != 0 || index >= camera.buffers.size() ||
        length != camera.buffers[index].memory.size() || camera.buffers[index].isMapped) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    camera.buffers[index].isMapped = true;
    ++camera.stats.mappedBuffers;
    return camera.buffers[index].memory.data();
}

int FakeV4L2Device::munmap(void* address, std::size_t length)
{
    std::lock_guard guard(lock_);
    for (auto& camera : allCameras_) {
        for (auto& buffer : camera->buffers) {
            if (buffer.memory.data() == address && buffer.isMapped) {
                if (length != buffer.memory.size()) {
                    errno = EINVAL;
                    return -1;
                }
                buffer.isMapped = false;
                --camera->stats.mappedBuffers;
                return 0;
            }
        }
    }
    errno = EINVAL;
    return -1;
}

int FakeV4L2Device::poll(pollfd* fds, nfds_t count, int timeoutMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::max(timeoutMilliseconds, 0));
    while (true) {
        int ready = 0;
        std::vector<pollfd> real;
        std::vector<nfds_t> realIndex;
        {
            std::lock_guard guard(lock_);
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = 0;
                const auto it = openFds_.find(fds[i].fd);
                if (it == openFds_.end()) {
                    real.push_back(fds[i]);
                    realIndex.push_back(i);
                    continue;
                }
                Camera& camera = *it->second;
                if (camera.isUnplugged) {
                    ++camera.stats.goneReports;
                    fds[i].revents = POLLERR;
                } else if (isReady(camera)) {
                    fds[i].revents = short(fds[i].events & POLLIN);
                }
                ready += fds[i].revents != 0 ? 1 : 0;
            }
        }
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int slice = ready > 0 ? 0
                          : timeoutMilliseconds < 0
                              ? 5
                              : int(std::clamp<long>(remaining.count(), 0, 5));
        if (!real.empty()) {
            const int realReady = ::poll(real.data(), real.size(), slice);
            if (realReady < 0) {
                return -1;
            }
            for (std::size_t j = 0; j < real.size(); ++j) {
                fds[realIndex[j]].revents = real[j].revents;
                ready += real[j].revents != 0 ? 1 : 0;
            }
        } else if (ready == 0 && slice > 0) {
            ::usleep(useconds_t(slice) * 1000);
        }
        if (ready > 0 || (timeoutMilliseconds >= 0 && Clock::now() >= deadline)) {
            return ready;
        }
    }
}

std::vector<V4L2NodeInfo> FakeNodeEnumerator::enumerate() const
{
    std::lock_guard guard(lock_);
    // Sorting works on a copy, so nodes_ keeps the order the test gave.
    auto nodes = nodes_;
    sortV4L2Nodes(nodes);
    return nodes;
}

void FakeNodeEnumerator::setNodes(std::vector<V4L2NodeInfo> nodes)
{
    std::lock_guard guard(lock_);
    nodes_ = std::move(nodes);
}

// A missing file yields an empty vector, not an error, so a test must check the size before using
// the bytes.
std::vector<std::uint8_t> readFixture(const std::string& name)
{
    std::ifstream file(std::string(ORVELLO_CAPTURE_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

} // namespace orvello::capture::testing
