#include "capture/V4L2DeviceConnection.h"

#include "capture/FrameConverter.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"
#include "media/VideoFormatDescription.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvello::capture {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.capture", "V4L2");
    return logger;
}

// How long the capture thread waits for a frame before it looks again; a
// camera that stays silent this long is still considered present.
constexpr int kFrameWaitMilliseconds = 1000;

std::string quoted(const std::string& name)
{
    return "\u201c" + name + "\u201d";
}

} // namespace

V4L2DeviceBackend::V4L2DeviceBackend(std::shared_ptr<V4L2Interface> v4l2, std::string devnode,
                                     std::string localizedName)
    : v4l2_(std::move(v4l2)), devnode_(std::move(devnode)), localizedName_(std::move(localizedName))
{
}

Result<std::unique_ptr<CaptureDeviceConnection>> V4L2DeviceBackend::open() const
{
    auto camera = V4L2Camera::open(v4l2_, devnode_);
    if (!camera) {
        const int errorNumber = camera.error().code;
        if (errorNumber == ENODEV || errorNumber == ENOENT || errorNumber == ENXIO) {
            return Error{errorNumber,
                         "The camera " + quoted(localizedName_) + " is not connected."};
        }
        return Error{errorNumber, "The camera " + quoted(localizedName_) +
                                      " could not be opened: " + std::strerror(errorNumber) + "."};
    }
    return std::unique_ptr<CaptureDeviceConnection>(
        std::make_unique<V4L2DeviceConnection>(v4l2_, std::move(camera).value(), localizedName_));
}

V4L2DeviceConnection::V4L2DeviceConnection(std::shared_ptr<V4L2Interface> v4l2,
                                           std::unique_ptr<V4L2Camera> camera,
                                           std::string localizedName)
    : v4l2_(std::move(v4l2)), devnode_(camera->devnode()), capabilities_(camera->capabilities()),
      camera_(std::move(camera)), localizedName_(std::move(localizedName))
{
}

V4L2DeviceConnection::~V4L2DeviceConnection()
{
    // Destroying a std::thread that is still joinable terminates the program, and run() uses
    // camera_, so the thread has to be joined before the members go.
    stop();
}

Result<void> V4L2DeviceConnection::reopen()
{
    auto camera = V4L2Camera::open(v4l2_, devnode_);
    if (!camera) {
        const int errorNumber = camera.error().code;
        if (errorNumber == ENODEV || errorNumber == ENOENT || errorNumber == ENXIO) {
            return Error{errorNumber,
                         "The camera " + quoted(localizedName_) + " is not connected."};
        }
        return Error{errorNumber, "The camera " + quoted(localizedName_) +
                                      " could not be opened: " + std::strerror(errorNumber) + "."};
    }
    // The node's number may have gone to another camera meanwhile.
    const V4L2Capabilities& found = (*camera)->capabilities();
    if (found.card != capabilities_.card || found.busInfo != capabilities_.busInfo) {
        log().info("%s is now %s (%s), not the camera that was there", devnode_.c_str(),
                   found.card.c_str(), found.busInfo.c_str());
        return Error{ENODEV, "The camera " + quoted(localizedName_) + " is not connected."};
    }
    camera_ = std::move(camera).value();
    return {};
}

Result<void> V4L2DeviceConnection::start(Callbacks callbacks)
{
    if (captureThread_.joinable()) {
        if (isCapturing_) {
            return {};
        }
        // The camera ended by itself; try again from the start.
        stop();
    }
    if (!camera_) {
        // The camera was lost: whatever is at the node now, if it is the
        // same camera.
        if (auto reopened = reopen(); !reopened) {
            return reopened.error();
        }
    }
    // A camera that went away while it was not streaming: let it go now.
    const auto failed = [this](Error error) {
        if (camera_->isLost()) {
            log().info("%s: the camera has gone; its descriptor is released", devnode_.c_str());
            camera_.reset();
            return Error{ENODEV, "The camera " + quoted(localizedName_) + " is not connected."};
        }
        return error;
    };
    const CaptureSizePreference preference = CaptureSizePreference::processDefault();
    const auto options = camera_->frameSizeOptions(preference);
    if (options.empty()) {
        return failed({EIO, "The camera " + quoted(localizedName_) + " does not answer."});
    }
    const auto choice = chooseCaptureFormat(options, preference);
    if (!choice) {
        return failed({choice.error().code, "The camera " + quoted(localizedName_) +
                                                " offers no picture format Orvello can read."});
    }
    if (const auto configured = camera_->configure(*choice); !configured) {
        return failed({configured.error().code,
                       "The camera " + quoted(localizedName_) + " refused the picture format."});
    }
    if (const auto streaming = camera_->startStreaming(kBufferCount); !streaming) {
        return failed({streaming.error().code,
                       "The camera " + quoted(localizedName_) + " could not start streaming."});
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const int errorNumber = errno;
        camera_->stopStreaming();
        return Error{errorNumber,
                     std::string("Capture could not start: ") + std::strerror(errorNumber) + "."};
    }
    activeFormat_ = camera_->activeFormat();
    const auto& format = activeFormat_;
    const V4L2YuvEncoding encoding = v4l2YuvEncoding(format.pixelFormat, format.colorspace,
                                                     format.ycbcrEncoding, format.quantization);
    std::string colours = encoding.matrix == YuvMatrix::Bt709    ? "BT.709"
                          : encoding.matrix == YuvMatrix::Bt2020 ? "BT.2020"
                                                                 : "BT.601";
    colours += encoding.isFullRange ? ", full range" : ", limited range";
    if (minimumBytesPerLine(format.pixelFormat, format.width) == 0) {
        colours = "the JPEG's own colours";
    } else if (isRgbPixelFormat(format.pixelFormat)) {
        colours = "RGB";
    }
    char rate[64] = "at the driver's rate (it does not say which)";
    if (format.interval.isValid()) {
        std::snprintf(rate, sizeof(rate), "at %.2f frames per second",
                      format.interval.framesPerSecond());
    }
    log().info("%s: streaming %s %ux%u %s (%s; size preference %s)", camera_->devnode().c_str(),
               v4l2PixelFormatName(format.pixelFormat).c_str(), format.width, format.height, rate,
               colours.c_str(), preference.description().c_str());
    isStopping_ = false;
    isCapturing_ = true;
    captureThread_ = std::thread(
        [this, callbacks = std::move(callbacks)]() mutable { run(std::move(callbacks)); });
    return {};
}

void V4L2DeviceConnection::stop()
{
    if (captureThread_.joinable()) {
        isStopping_ = true;
        const std::uint64_t one = 1;
        // The eventfd counter cannot overflow from one write; the result
        // needs no check.
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof(one));
        captureThread_.join();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (camera_) {
        camera_->stopStreaming();
    }
}

void V4L2DeviceConnection::run(Callbacks callbacks)
{
    pthread_setname_np(pthread_self(), "v4l2-capture");
    const V4L2ActiveFormat format = camera_->activeFormat();
    const CameraFrameLayout layout = format.frameLayout();
    const auto pool = media::PixelBufferPool::create(
        {int(format.width), int(format.height), media::kPixelFormat32BGRA, true});
    const auto description = media::VideoFormatDescription::create(
        media::kPixelFormat32BGRA, int(format.width), int(format.height));
    if (!pool || !description) {
        log().error("%s: no buffers for %ux%u frames", camera_->devnode().c_str(), format.width,
                    format.height);
        return;
    }
    const media::MediaTime duration =
        format.interval.isValid()
            ? media::MediaTime::make(format.interval.numerator,
                                     std::int32_t(format.interval.denominator))
            : media::MediaTime::make(1, 30);
    FrameConverter converter;

    while (!isStopping_) {
        const auto waited = camera_->waitForFrame(wakeFd_, kFrameWaitMilliseconds);
        if (waited == V4L2Camera::WaitResult::Woken) {
            break;
        }
        if (waited == V4L2Camera::WaitResult::TimedOut) {
            continue;
        }
        V4L2Camera::DequeueResult dequeued = V4L2Camera::DequeueResult::DeviceLost;
        media::PixelBufferRef frame;
        if (waited == V4L2Camera::WaitResult::FrameReady) {
            dequeued = camera_->dequeue([&](const std::uint8_t* data, std::size_t size) {
                auto destination = pool->createPixelBuffer();
                if (destination && converter.convert(layout, data, size, *destination)) {
                    frame = std::move(destination);
                }
            });
        }
        if (dequeued == V4L2Camera::DequeueResult::DeviceLost) {
            log().info("%s: the camera has gone; its buffers and descriptor are released",
                       devnode_.c_str());
            // Let go of the device now, not when the session drops the
            // input: unmapped and closed, the driver can be unloaded and
            // the camera can come back.
            camera_.reset();
            isCapturing_ = false;
            if (!isStopping_ && callbacks.ended) {
                callbacks.ended();
            }
            return;
        }
        if (!frame) {
            continue;
        }
        media::SampleBufferRef sample;
        const media::SampleTimingInfo timing{duration, media::HostClock::now(),
                                             media::MediaTime::invalid()};
        if (media::SampleBuffer::createForImageBuffer(std::move(frame), true, description, timing,
                                                      &sample) == media::kStatusOk &&
            callbacks.frame) {
            callbacks.frame(sample);
        }
    }
}

} // namespace orvello::capture
