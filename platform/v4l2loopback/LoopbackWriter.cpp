#include "v4l2loopback/LoopbackWriter.h"

#include "foundation/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libyuv/convert_from_argb.h>
#include <linux/videodev2.h>

namespace orvello::v4l2loopback {

namespace {

const Logger& logger()
{
    static const Logger& instance = *new Logger("io.orvello.v4l2loopback", "Writer");
    return instance;
}

// YUYV black: Y 16, U and V 128 (limited range).
void fillBlack(std::vector<std::uint8_t>& frame)
{
    // Each pair is one luma and one chroma byte, giving 16, 128, 16, 128. Testing i + 1 also copes
    // with an empty buffer, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
        frame[i] = 16;
        frame[i + 1] = 128;
    }
}

} // namespace

LoopbackWriter::LoopbackWriter(std::shared_ptr<LoopbackSystem> system, std::string devicePath)
    : system_(std::move(system)), devicePath_(std::move(devicePath))
{
}

LoopbackWriter::~LoopbackWriter()
{
    close();
}

bool LoopbackWriter::open()
{
    const auto use = useChecker_.use();
    if (isOpen()) {
        return true;
    }
    hasFailed_ = false;
    const int fd = system_->open(devicePath_.c_str(), O_RDWR);
    if (fd < 0) {
        logger().error("Failed to open %s: %s", devicePath_.c_str(), std::strerror(errno));
        return false;
    }

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = kWidth;
    format.fmt.pix.height = kHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = kWidth * 2;
    format.fmt.pix.sizeimage = kWidth * kHeight * 2;
    // What ARGBToYUY2 makes of the frames: the BT.601 matrix, limited range,
    // on sRGB pictures (what a UVC webcam reports for YUYV). The extended
    // fields count only with the magic in priv; v4l2loopback keeps them and
    // hands them to its readers.
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    format.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    format.fmt.pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    format.fmt.pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    format.fmt.pix.xfer_func = V4L2_XFER_FUNC_SRGB;
    if (retryingIoctl(*system_, fd, VIDIOC_S_FMT, &format) < 0) {
        logger().error("%s refuses YUYV %dx%d: %s", devicePath_.c_str(), kWidth, kHeight,
                       std::strerror(errno));
        system_->close(fd);
        return false;
    }
    // Another writer may have fixed the format while readers still hold the
    // device; only the format asked for is written.
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || format.fmt.pix.width != kWidth ||
        format.fmt.pix.height != kHeight || format.fmt.pix.bytesperline < kWidth * 2) {
        logger().error("%s keeps another format (%ux%u)", devicePath_.c_str(), format.fmt.pix.width,
                       format.fmt.pix.height);
        system_->close(fd);
        return false;
    }
    if (format.fmt.pix.ycbcr_enc != V4L2_YCBCR_ENC_601 ||
        format.fmt.pix.quantization != V4L2_QUANTIZATION_LIM_RANGE) {
        // Readers may then show the colours a little off; the frames still flow.
        logger().info("%s keeps YCbCr encoding %u, quantization %u; the frames are BT.601 "
                      "limited range",
                      devicePath_.c_str(), format.fmt.pix.ycbcr_enc, format.fmt.pix.quantization);
    }
    bytesPerLine_ = format.fmt.pix.bytesperline;
    // Exactly one picture per write: the module rounds sizeimage up to whole
    // pages and tells its readers as many bytes as were written, which
    // ffmpeg refuses unless it is bytesperline x height.
    const std::size_t size = bytesPerLine_ * kHeight;

    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parameters.parm.output.timeperframe.numerator = 1;
    parameters.parm.output.timeperframe.denominator = kFramesPerSecond;
    if (retryingIoctl(*system_, fd, VIDIOC_S_PARM, &parameters) < 0) {
        logger().debug("%s keeps its frame rate: %s", devicePath_.c_str(), std::strerror(errno));
    }

    yuyv_.assign(size, 0);
    idle_.assign(size, 0);
    fillBlack(idle_);
    hasFrame_ = false;
    fd_ = fd;
    logger().info("writing YUYV %dx%d to %s", kWidth, kHeight, devicePath_.c_str());
    return true;
}

void LoopbackWriter::close()
{
    const auto use = useChecker_.use();
    // Resetting fd_ makes a second call harmless, including the one from the destructor.
    if (fd_ >= 0) {
        system_->close(fd_);
        fd_ = -1;
    }
}

bool LoopbackWriter::writeFrame(const media::PixelBuffer& frame)
{
    const auto use = useChecker_.use();
    if (!isOpen()) {
        return false;
    }
    if (frame.width() != kWidth || frame.height() != kHeight ||
        frame.pixelFormat() != media::kPixelFormat32BGRA) {
        if (!hasReportedRefusedFrame_) {
            hasReportedRefusedFrame_ = true;
            logger().error("frames of %dx%d are not written; the device takes %dx%d BGRA",
                           frame.width(), frame.height(), kWidth, kHeight);
        }
        return false;
    }
    // libyuv's "ARGB" is BGRA in memory order.
    libyuv::ARGBToYUY2(frame.baseAddress(), int(frame.bytesPerRow()), yuyv_.data(),
                       int(bytesPerLine_), kWidth, kHeight);
    hasFrame_ = true;
    return writeConverted(yuyv_.data());
}

bool LoopbackWriter::writeIdleFrame()
{
    const auto use = useChecker_.use();
    if (!isOpen()) {
        return false;
    }
    return writeConverted(hasFrame_ ? yuyv_.data() : idle_.data());
}

void LoopbackWriter::forgetFrame()
{
    const auto use = useChecker_.use();
    hasFrame_ = false;
}

// Takes its length from yuyv_, so data must point to at least that many bytes; open() gives idle_
// the same size.
bool LoopbackWriter::writeConverted(const std::uint8_t* data)
{
    ssize_t written;
    do {
        written = system_->write(fd_, data, yuyv_.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        // EAGAIN only loses this frame: the caller gets false, but hasFailed_ stays unset and
        // later frames are still tried.
        if (errno != EAGAIN) {
            hasFailed_ = true;
            logger().error("Failed to write a frame to %s: %s", devicePath_.c_str(),
                           std::strerror(errno));
        }
        return false;
    }
    return true;
}

} // namespace orvello::v4l2loopback
