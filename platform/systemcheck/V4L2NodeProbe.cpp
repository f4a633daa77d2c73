// The real VideoNodeProbe: capability, format and frame interval of a node,
// asked without streaming. Opening a capture node does not start its
// camera.

#include "systemcheck/SystemProbes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::systemcheck {

namespace {

int retrying(int fd, unsigned long request, void* argument)
{
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

std::string fourcc(std::uint32_t code)
{
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = char((code >> shift) & 0xff);
        if (c != ' ' && c != '\0') {
            text += c;
        }
    }
    return text;
}

std::string fixedString(const unsigned char* text, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

class V4L2NodeProbe final : public VideoNodeProbe {
public:
    std::optional<VideoNodeState> query(const std::string& devicePath) override
    {
        const int fd = ::open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return std::nullopt;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        VideoNodeState state;
        v4l2_capability capability{};
        if (retrying(fd, VIDIOC_QUERYCAP, &capability) == 0) {
            const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                           ? capability.device_caps
                                           : capability.capabilities;
            state.isCapture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
            state.card = fixedString(capability.card, sizeof capability.card);
            state.driver = fixedString(capability.driver, sizeof capability.driver);
        }
        if (state.isCapture) {
            v4l2_format format{};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (retrying(fd, VIDIOC_G_FMT, &format) == 0) {
                state.pixelFormat = fourcc(format.fmt.pix.pixelformat);
                state.width = format.fmt.pix.width;
                state.height = format.fmt.pix.height;
            }
            v4l2_streamparm parameters{};
            parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (retrying(fd, VIDIOC_G_PARM, &parameters) == 0 &&
                parameters.parm.capture.timeperframe.numerator != 0) {
                state.framesPerSecond = double(parameters.parm.capture.timeperframe.denominator) /
                                        double(parameters.parm.capture.timeperframe.numerator);
            }
        }
        ::close(fd);
        return state;
    }
};

} // namespace

std::unique_ptr<VideoNodeProbe> VideoNodeProbe::system()
{
    return std::make_unique<V4L2NodeProbe>();
}

} // namespace orvello::systemcheck
