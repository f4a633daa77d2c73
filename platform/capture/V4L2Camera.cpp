#include "capture/V4L2Camera.h"

#include "foundation/Log.h"
#include "media/PixelBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "V4L2");
    return logger;
}

// Bounds for drivers whose enumerations do not end.
constexpr std::uint32_t kMaxPixelFormats = 64;
constexpr std::uint32_t kMaxFrameSizes = 256;
// The three enumeration bounds multiply: at worst 64 x 256 x 64, or 1,048,576 interval queries for
// one camera.
constexpr std::uint32_t kMaxFrameIntervals = 64;
// Limits both what startStreaming() asks for and what it accepts from the driver.
constexpr unsigned kMaxBuffers = 32;
// Largest plausible frame buffer: 16384 x 16384 x 4.
constexpr std::size_t kMaxBufferLength = std::size_t(1) << 30;

// Stops at the first zero byte, or takes the whole array when the driver filled it without a
// terminator.
std::string fixedString(const std::uint8_t* text, std::size_t size)
{
    const auto* end = std::find(text, text + size, std::uint8_t(0));
    return std::string(reinterpret_cast<const char*>(text), reinterpret_cast<const char*>(end));
}

// Logs the failure as one error line and hands it back with its code.
[[gnu::format(printf, 2, 3)]] Error loggedFailure(int code, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    // Formatting happens twice, first to measure and then to write. The first pass uses up its
    // argument list, so it gets a copy.
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(std::size_t(std::max(length, 0)), '\0');
    // The extra byte is for the terminator, which lands on the string's own final zero. A 20
    // character message gets a string of 20 and a limit of 21.
    std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    va_end(arguments);
    log().error("%s", message.c_str());
    return Error{code, std::move(message)};
}

// Decides just whether dequeue() logs the failure: an unplugged camera is expected, other errors
// are not. Both cases end as DeviceLost.
bool isDeviceGone(int errorNumber)
{
    return errorNumber == ENODEV || errorNumber == ENXIO || errorNumber == EIO ||
           errorNumber == EBADF;
}

bool validActiveFormat(const V4L2ActiveFormat& format)
{
    if (!isConvertiblePixelFormat(format.pixelFormat) || format.width == 0 || format.height == 0 ||
        format.width > std::uint32_t(media::PixelBuffer::kMaxDimension) ||
        format.height > std::uint32_t(media::PixelBuffer::kMaxDimension)) {
        return false;
    }
    if (format.pixelFormat == V4L2_PIX_FMT_MJPEG || format.pixelFormat == V4L2_PIX_FMT_JPEG) {
        return true;
    }
    return isValidFrameSize(format.pixelFormat, format.width, format.height) &&
           format.bytesPerLine >= minimumBytesPerLine(format.pixelFormat, format.width);
}

std::uint64_t greatestCommonDivisor(std::uint64_t a, std::uint64_t b)
{
    while (b != 0) {
        a %= b;
        std::swap(a, b);
    }
    return a;
}

} // namespace

CameraFrameLayout V4L2ActiveFormat::frameLayout() const
{
    const V4L2YuvEncoding encoding =
        v4l2YuvEncoding(pixelFormat, colorspace, ycbcrEncoding, quantization);
    return {pixelFormat, width, height, bytesPerLine, encoding.matrix, encoding.isFullRange};
}

V4L2YuvEncoding v4l2YuvEncoding(std::uint32_t pixelFormat, std::uint32_t colorspace,
                                std::uint32_t ycbcrEncoding, std::uint32_t quantization)
{
    const std::uint32_t encoding = ycbcrEncoding == V4L2_YCBCR_ENC_DEFAULT
                                       ? std::uint32_t(V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace))
                                       : ycbcrEncoding;
    V4L2YuvEncoding result;
    switch (encoding) {
    case V4L2_YCBCR_ENC_709:
    case V4L2_YCBCR_ENC_XV709:
    case V4L2_YCBCR_ENC_SMPTE240M:
        result.matrix = YuvMatrix::Bt709;
        break;
    case V4L2_YCBCR_ENC_BT2020:
    case V4L2_YCBCR_ENC_BT2020_CONST_LUM:
        result.matrix = YuvMatrix::Bt2020;
        break;
    default:
        result.matrix = YuvMatrix::Bt601;
        break;
    }
    // GREY is luma: Y'CbCr, not R'G'B', for the default range too.
    const bool isRgb = isRgbPixelFormat(pixelFormat);
    const std::uint32_t range =
        quantization == V4L2_QUANTIZATION_DEFAULT
            ? std::uint32_t(V4L2_MAP_QUANTIZATION_DEFAULT(isRgb, colorspace, encoding))
            : quantization;
    result.isFullRange = range == V4L2_QUANTIZATION_FULL_RANGE;
    return result;
}

V4L2Fraction intervalFromDvTimings(std::uint64_t pixelClock, std::uint64_t frameWidth,
                                   std::uint64_t frameHeight)
{
    std::uint64_t pixels = frameWidth * frameHeight;
    if (pixelClock == 0 || pixels == 0 || frameWidth > UINT32_MAX || frameHeight > UINT32_MAX) {
        return {};
    }
    const std::uint64_t divisor = greatestCommonDivisor(pixels, pixelClock);
    pixels /= divisor;
    std::uint64_t clock = pixelClock / divisor;
    // Rates such as 148351648 / 2475000 do not reduce far; keep the ratio
    // within 32 bits.
    while (pixels > UINT32_MAX || clock > UINT32_MAX) {
        pixels = (pixels + 1) / 2;
        clock = (clock + 1) / 2;
    }
    return {std::uint32_t(pixels), std::uint32_t(clock)};
}

bool V4L2Capabilities::isUsableCapture() const
{
    return (deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (deviceCaps & V4L2_CAP_STREAMING) != 0;
}

Result<std::unique_ptr<V4L2Camera>> V4L2Camera::open(std::shared_ptr<V4L2Interface> v4l2,
                                                     const std::string& devnode)
{
    // O_NONBLOCK makes VIDIOC_DQBUF fail with EAGAIN when no buffer is filled, which dequeue()
    // reports as NoFrame instead of blocking.
    const int fd = v4l2->open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int errorNumber = errno;
        return Error{errorNumber, devnode + ": " + std::strerror(errorNumber)};
    }
    // From here the camera owns fd, and its destructor closes it on each early return below. v4l2
    // has been moved from, so the calls that follow go through camera->v4l2_.
    std::unique_ptr<V4L2Camera> camera(new V4L2Camera(std::move(v4l2), devnode, fd));
    v4l2_capability capability{};
    if (v4l2Ioctl(*camera->v4l2_, fd, VIDIOC_QUERYCAP, &capability) != 0) {
        const int errorNumber = errno;
        return loggedFailure(errorNumber, "%s: VIDIOC_QUERYCAP failed: %s", devnode.c_str(),
                             std::strerror(errorNumber));
    }
    camera->capabilities_.driver = fixedString(capability.driver, sizeof(capability.driver));
    camera->capabilities_.card = fixedString(capability.card, sizeof(capability.card));
    camera->capabilities_.busInfo = fixedString(capability.bus_info, sizeof(capability.bus_info));
    // With V4L2_CAP_DEVICE_CAPS set, the capabilities field covers the whole device. It may then
    // show video capture even on a metadata node, while device_caps tells the nodes apart.
    camera->capabilities_.deviceCaps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                           ? capability.device_caps
                                           : capability.capabilities;
    if (!camera->capabilities_.isUsableCapture()) {
        return Error{ENODEV, devnode + ": not a video capture node with streaming I/O"};
    }
    return camera;
}

V4L2Camera::V4L2Camera(std::shared_ptr<V4L2Interface> v4l2, std::string devnode, int fd)
    : v4l2_(std::move(v4l2)), devnode_(std::move(devnode)), fd_(fd)
{
}

V4L2Camera::~V4L2Camera()
{
    // Must come before the close, because STREAMOFF and the freeing of buffers still need fd_.
    // Also runs when open() fails halfway, where there is nothing to stop.
    stopStreaming();
    v4l2_->close(fd_);
}

// Returns an empty list when the driver reports no intervals. Called within the useChecker_ guard
// that frameSizeOptions() holds.
std::vector<V4L2Fraction> V4L2Camera::frameIntervals(std::uint32_t pixelFormat, std::uint32_t width,
                                                     std::uint32_t height)
{
    std::vector<V4L2Fraction> intervals;
    for (std::uint32_t index = 0; index < kMaxFrameIntervals; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        // Running past the last index is reported as an error, so a failure here is the normal end
        // of the list.
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) {
            break;
        }
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            intervals.push_back({interval.discrete.numerator, interval.discrete.denominator});
            continue;
        }
        // A range: its fastest and slowest ends, and 1/30 when it lies
        // inside, which is what the high preset looks for.
        const V4L2Fraction fastest{interval.stepwise.min.numerator,
                                   interval.stepwise.min.denominator};
        const V4L2Fraction slowest{interval.stepwise.max.numerator,
                                   interval.stepwise.max.denominator};
        intervals.push_back(fastest);
        intervals.push_back(slowest);
        // An interval is seconds per frame, so min is the fastest rate. A range from 1/60 to 1/5
        // gives 1/60, 1/5 and 1/30; one from 1/30 to 1/5 lists 1/30 twice.
        if (fastest.isValid() && slowest.isValid() && fastest.framesPerSecond() >= 30.0 &&
            slowest.framesPerSecond() <= 30.0) {
            intervals.push_back({1, 30});
        }
        // A range is described completely by its first entry, so there is no further index to ask
        // for.
        break;
    }
    return intervals;
}

std::vector<V4L2FrameSizeOption>
V4L2Camera::frameSizeOptions(const CaptureSizePreference& preference)
{
    const auto use = useChecker_.use();
    std::vector<V4L2FrameSizeOption> options;
    for (std::uint32_t formatIndex = 0; formatIndex < kMaxPixelFormats; ++formatIndex) {
        v4l2_fmtdesc description{};
        description.index = formatIndex;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_ENUM_FMT, &description) != 0) {
            noteDeviceGone(errno);
            break;
        }
        const std::uint32_t pixelFormat = description.pixelformat;
        bool anySize = false;
        for (std::uint32_t sizeIndex = 0; sizeIndex < kMaxFrameSizes; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = pixelFormat;
            if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
                break;
            }
            anySize = true;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                options.push_back(
                    {pixelFormat, size.discrete.width, size.discrete.height,
                     frameIntervals(pixelFormat, size.discrete.width, size.discrete.height)});
                continue;
            }
            // Stepwise or continuous: the sizes inside the range the
            // preference looks for, each with the rates the driver offers
            // there.
            const bool isContinuous = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
            const V4L2SizeRange range{size.stepwise.min_width,
                                      size.stepwise.max_width,
                                      isContinuous ? 1u : size.stepwise.step_width,
                                      size.stepwise.min_height,
                                      size.stepwise.max_height,
                                      isContinuous ? 1u : size.stepwise.step_height};
            for (const auto& candidate : candidateSizesInRange(range, preference)) {
                options.push_back({pixelFormat, candidate.width, candidate.height,
                                   frameIntervals(pixelFormat, candidate.width, candidate.height)});
            }
            break;
        }
        if (!anySize) {
            // The driver lists no sizes: offer the one it is set to.
            v4l2_format current{};
            current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_G_FMT, &current) == 0 &&
                current.fmt.pix.pixelformat == pixelFormat) {
                options.push_back({pixelFormat, current.fmt.pix.width, current.fmt.pix.height, {}});
            }
        }
    }
    return options;
}

Result<V4L2ActiveFormat> V4L2Camera::configure(const V4L2FormatChoice& choice)
{
    const auto use = useChecker_.use();
    if (isStreaming_) {
        return loggedFailure(EBUSY, "%s: cannot change the format while streaming",
                             devnode_.c_str());
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = choice.width;
    format.fmt.pix.height = choice.height;
    format.fmt.pix.pixelformat = choice.pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // The extended fields at their defaults: the driver says what it sends.
    format.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_S_FMT, &format) != 0) {
        const int errorNumber = errno;
        noteDeviceGone(errorNumber);
        return loggedFailure(errorNumber, "%s: VIDIOC_S_FMT %s %ux%u failed: %s", devnode_.c_str(),
                             v4l2PixelFormatName(choice.pixelFormat).c_str(), choice.width,
                             choice.height, std::strerror(errorNumber));
    }
    V4L2ActiveFormat active;
    active.pixelFormat = format.fmt.pix.pixelformat;
    active.width = format.fmt.pix.width;
    active.height = format.fmt.pix.height;
    active.bytesPerLine = format.fmt.pix.bytesperline;
    active.sizeImage = format.fmt.pix.sizeimage;
    active.colorspace = format.fmt.pix.colorspace;
    // The encoding and quantization are extended fields, valid only when
    // the answer carries the magic (the V4L2 core sets it for every driver).
    if (format.fmt.pix.priv == V4L2_PIX_FMT_PRIV_MAGIC) {
        active.ycbcrEncoding = format.fmt.pix.ycbcr_enc;
        active.quantization = format.fmt.pix.quantization;
    }
    if (active.bytesPerLine == 0) {
        active.bytesPerLine = minimumBytesPerLine(active.pixelFormat, active.width);
    }
    if (!validActiveFormat(active)) {
        return loggedFailure(
            EINVAL, "%s: the driver chose %s %ux%u (%u bytes per line), which cannot be converted",
            devnode_.c_str(), v4l2PixelFormatName(active.pixelFormat).c_str(), active.width,
            active.height, active.bytesPerLine);
    }

    V4L2Fraction setInterval;
    if (choice.interval.isValid()) {
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe.numerator = choice.interval.numerator;
        parameters.parm.capture.timeperframe.denominator = choice.interval.denominator;
        // Not every driver lets the rate be set; the camera then runs at its
        // own rate, which the session accepts.
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_S_PARM, &parameters) == 0) {
            setInterval = {parameters.parm.capture.timeperframe.numerator,
                           parameters.parm.capture.timeperframe.denominator};
        }
    }
    // What the driver runs at, which is not always what S_PARM answered.
    const V4L2Fraction readBack = readFrameInterval();
    active.interval = readBack.isValid() ? readBack : setInterval;
    activeFormat_ = active;
    return active;
}

V4L2Fraction V4L2Camera::readFrameInterval()
{
    // An HDMI-style input runs at the rate of the signal it receives.
    if (const V4L2Fraction fromTimings = dvTimingsInterval(); fromTimings.isValid()) {
        return fromTimings;
    }
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_G_PARM, &parameters) != 0) {
        return {};
    }
    return {parameters.parm.capture.timeperframe.numerator,
            parameters.parm.capture.timeperframe.denominator};
}

V4L2Fraction V4L2Camera::dvTimingsInterval()
{
    int inputIndex = 0;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_G_INPUT, &inputIndex) != 0) {
        return {};
    }
    v4l2_input input{};
    input.index = std::uint32_t(inputIndex);
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_ENUMINPUT, &input) != 0 ||
        (input.capabilities & V4L2_IN_CAP_DV_TIMINGS) == 0) {
        return {};
    }
    v4l2_dv_timings timings{};
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_G_DV_TIMINGS, &timings) != 0 ||
        timings.type != V4L2_DV_BT_656_1120 || timings.bt.pixelclock == 0) {
        timings = {};
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_QUERY_DV_TIMINGS, &timings) != 0 ||
            timings.type != V4L2_DV_BT_656_1120) {
            return {};
        }
    }
    const v4l2_bt_timings& bt = timings.bt;
    return intervalFromDvTimings(bt.pixelclock, std::uint64_t(V4L2_DV_BT_FRAME_WIDTH(&bt)),
                                 std::uint64_t(V4L2_DV_BT_FRAME_HEIGHT(&bt)));
}

bool V4L2Camera::noteDeviceGone(int errorNumber)
{
    if (isDeviceGone(errorNumber)) {
        isLost_ = true;
    }
    return isLost_;
}

Result<void> V4L2Camera::startStreaming(unsigned bufferCount)
{
    const auto use = useChecker_.use();
    if (isStreaming_) {
        return {};
    }
    if (activeFormat_.width == 0) {
        return loggedFailure(EINVAL, "%s: streaming needs a format first", devnode_.c_str());
    }
    v4l2_requestbuffers request{};
    request.count = std::clamp(bufferCount, 2u, kMaxBuffers);
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_REQBUFS, &request) != 0) {
        const int errorNumber = errno;
        noteDeviceGone(errorNumber);
        return loggedFailure(errorNumber, "%s: VIDIOC_REQBUFS failed: %s", devnode_.c_str(),
                             std::strerror(errorNumber));
    }
    if (request.count == 0 || request.count > kMaxBuffers) {
        Error error = loggedFailure(EIO, "%s: the driver granted %u buffers", devnode_.c_str(),
                                    request.count);
        releaseBuffers();
        return error;
    }
    for (std::uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
            const int errorNumber = errno;
            noteDeviceGone(errorNumber);
            Error error = loggedFailure(errorNumber, "%s: VIDIOC_QUERYBUF %u failed: %s",
                                        devnode_.c_str(), index, std::strerror(errorNumber));
            releaseBuffers();
            return error;
        }
        if (buffer.length == 0 || buffer.length > kMaxBufferLength ||
            buffer.length < minimumFrameBytes(activeFormat_.frameLayout())) {
            Error error = loggedFailure(EIO, "%s: buffer %u has an unusable length of %u bytes",
                                        devnode_.c_str(), index, buffer.length);
            releaseBuffers();
            return error;
        }
        void* address =
            v4l2_->mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
        if (address == MAP_FAILED) {
            const int errorNumber = errno;
            noteDeviceGone(errorNumber);
            Error error = loggedFailure(errorNumber, "%s: mapping buffer %u failed: %s",
                                        devnode_.c_str(), index, std::strerror(errorNumber));
            releaseBuffers();
            return error;
        }
        buffers_.push_back({address, buffer.length});
        if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_QBUF, &buffer) != 0) {
            const int errorNumber = errno;
            noteDeviceGone(errorNumber);
            Error error = loggedFailure(errorNumber, "%s: VIDIOC_QBUF %u failed: %s",
                                        devnode_.c_str(), index, std::strerror(errorNumber));
            releaseBuffers();
            return error;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_STREAMON, &type) != 0) {
        const int errorNumber = errno;
        noteDeviceGone(errorNumber);
        Error error = loggedFailure(errorNumber, "%s: VIDIOC_STREAMON failed: %s", devnode_.c_str(),
                                    std::strerror(errorNumber));
        releaseBuffers();
        return error;
    }
    isStreaming_ = true;
    return {};
}

void V4L2Camera::stopStreaming()
{
    const auto use = useChecker_.use();
    if (isStreaming_ && !isLost_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2Ioctl(*v4l2_, fd_, VIDIOC_STREAMOFF, &type);
    }
    isStreaming_ = false;
    releaseBuffers();
}

void V4L2Camera::releaseBuffers()
{
    for (const auto& buffer : buffers_) {
        v4l2_->munmap(buffer.address, buffer.length);
    }
    // A lost device frees its queue when the descriptor closes.
    if (!buffers_.empty() && !isLost_) {
        v4l2_requestbuffers request{};
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        v4l2Ioctl(*v4l2_, fd_, VIDIOC_REQBUFS, &request);
    }
    buffers_.clear();
}

V4L2Camera::WaitResult V4L2Camera::waitForFrame(int wakeFd, int timeoutMilliseconds)
{
    const auto use = useChecker_.use();
    pollfd fds[2] = {{fd_, POLLIN | POLLPRI, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int ready;
    do {
        ready = v4l2_->poll(fds, count, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        log().error("%s: poll failed: %s", devnode_.c_str(), std::strerror(errno));
        isLost_ = true;
        return WaitResult::DeviceLost;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        return WaitResult::Woken;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        isLost_ = true;
        return WaitResult::DeviceLost;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        return WaitResult::FrameReady;
    }
    return WaitResult::TimedOut;
}

V4L2Camera::DequeueResult V4L2Camera::dequeue(const FrameConsumer& consumer)
{
    const auto use = useChecker_.use();
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_DQBUF, &buffer) != 0) {
        const int errorNumber = errno;
        if (errorNumber == EAGAIN) {
            return DequeueResult::NoFrame;
        }
        if (!isDeviceGone(errorNumber)) {
            log().error("%s: VIDIOC_DQBUF failed: %s", devnode_.c_str(),
                        std::strerror(errorNumber));
        }
        // Any other failure of DQBUF while streaming leaves no way to go
        // on either: the camera is treated as gone.
        isLost_ = true;
        return DequeueResult::DeviceLost;
    }
    DequeueResult result = DequeueResult::NoFrame;
    if (buffer.index < buffers_.size()) {
        const MappedBuffer& mapped = buffers_[buffer.index];
        // Some drivers leave bytesused at 0 for uncompressed formats.
        const std::size_t used = buffer.bytesused != 0 ? buffer.bytesused : mapped.length;
        const bool isBroken = (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
        if (!isBroken && used <= mapped.length &&
            used >= minimumFrameBytes(activeFormat_.frameLayout())) {
            consumer(static_cast<const std::uint8_t*>(mapped.address), used);
            result = DequeueResult::Frame;
        }
    } else {
        log().error("%s: the driver returned buffer %u of %zu", devnode_.c_str(), buffer.index,
                    buffers_.size());
        return DequeueResult::NoFrame;
    }
    if (v4l2Ioctl(*v4l2_, fd_, VIDIOC_QBUF, &buffer) != 0) {
        const int errorNumber = errno;
        if (!isDeviceGone(errorNumber)) {
            log().error("%s: VIDIOC_QBUF failed: %s", devnode_.c_str(), std::strerror(errorNumber));
        }
        isLost_ = true;
        return DequeueResult::DeviceLost;
    }
    return result;
}

} // namespace orvello::capture
