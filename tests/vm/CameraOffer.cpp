// Preloaded into the application inside the v4l2loopback virtual machine
// (LD_PRELOAD): makes one V4L2 camera offer less than its driver does, the
// way a simpler camera would, so the real driver (vivid) streams the one
// pixel format and size a check is about. The driver's own frames, formats
// and colour information pass unchanged; only the lists the application
// enumerates are shortened.
//
//   ORVELLO_VM_CAMERA  the device node this applies to (/dev/video3)
//   ORVELLO_VM_FORMAT  the one pixel format listed, four characters (NV12)
//   ORVELLO_VM_SIZE    optional: the one discrete size listed (640x480)
//
// VIDIOC_ENUM_FMT and VIDIOC_ENUM_FRAMESIZES on that node are answered from
// the driver's lists with everything else left out, renumbered from 0. Other
// nodes and every other request go to the driver as they are.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <unistd.h>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction realIoctl()
{
    static const auto function = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return function;
}

bool isOfferedNode(int fd)
{
    const char* camera = getenv("ORVELLO_VM_CAMERA");
    if (camera == nullptr || *camera == '\0') {
        return false;
    }
    char link[64];
    char target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    return std::strcmp(target, camera) == 0;
}

unsigned offeredFormat()
{
    const char* name = getenv("ORVELLO_VM_FORMAT");
    if (name == nullptr || std::strlen(name) != 4) {
        return 0;
    }
    return v4l2_fourcc(name[0], name[1], name[2], name[3]);
}

bool offeredSize(unsigned* width, unsigned* height)
{
    const char* size = getenv("ORVELLO_VM_SIZE");
    return size != nullptr && std::sscanf(size, "%ux%u", width, height) == 2;
}

// The index-th of the driver's entries that pass, found by walking its list.
int enumerateFormats(int fd, unsigned long request, v4l2_fmtdesc* wanted)
{
    const unsigned format = offeredFormat();
    if (format == 0) {
        return realIoctl()(fd, request, wanted);
    }
    unsigned passed = 0;
    for (unsigned index = 0;; ++index) {
        v4l2_fmtdesc entry = *wanted;
        entry.index = index;
        const int result = realIoctl()(fd, request, &entry);
        if (result < 0) {
            return result; // EINVAL at the end of the list
        }
        if (entry.pixelformat == format && passed++ == wanted->index) {
            *wanted = entry;
            wanted->index = passed - 1;
            return 0;
        }
    }
}

int enumerateSizes(int fd, unsigned long request, v4l2_frmsizeenum* wanted)
{
    unsigned width = 0;
    unsigned height = 0;
    if (!offeredSize(&width, &height)) {
        return realIoctl()(fd, request, wanted);
    }
    unsigned passed = 0;
    for (unsigned index = 0;; ++index) {
        v4l2_frmsizeenum entry = *wanted;
        entry.index = index;
        const int result = realIoctl()(fd, request, &entry);
        if (result < 0) {
            return result;
        }
        if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE && entry.discrete.width == width &&
            entry.discrete.height == height && passed++ == wanted->index) {
            *wanted = entry;
            wanted->index = passed - 1;
            return 0;
        }
    }
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    std::va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == VIDIOC_ENUM_FMT && isOfferedNode(fd)) {
        return enumerateFormats(fd, request, static_cast<v4l2_fmtdesc*>(argument));
    }
    if (request == VIDIOC_ENUM_FRAMESIZES && isOfferedNode(fd)) {
        return enumerateSizes(fd, request, static_cast<v4l2_frmsizeenum*>(argument));
    }
    return realIoctl()(fd, request, argument);
}
