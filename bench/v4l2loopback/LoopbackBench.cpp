// Per-frame cost of publishing on the v4l2loopback device: BGRA -> YUYV
// conversion (libyuv) plus the write() of one 1920 x 1080 frame, as the
// bridge's writer thread does it, one frame at a time.
//
// With Orvello's v4l2loopback device present (card label "Orvello Camera")
// it writes to that device. Without one the kernel's side of write() -- a
// copy of the frame into the driver's buffer -- is stood in for by a write
// into a memfd of the same size, so the figure still contains one copy of
// every frame.
//
//   build/bin/orvello-loopback-bench [frames]
//   taskset -c 2,3 build/bin/orvello-loopback-bench [frames]

#include "media/PixelBuffer.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"
#include "v4l2loopback/LoopbackWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvello;
using v4l2loopback::LoopbackSystem;

// The kernel's calls, except that the node is a memfd that takes frames
// like the driver does: format and frame-rate ioctls succeed, each write()
// copies the frame to the start of the buffer.
class MemfdNodeSystem final : public LoopbackSystem {
public:
    MemfdNodeSystem() : kernel_(LoopbackSystem::system()) {}

    int open(const char*, int) override { return ::memfd_create("loopback-bench", MFD_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int, unsigned long request, void* argument) override
    {
        if (request == VIDIOC_S_FMT) {
            auto& format = *static_cast<v4l2_format*>(argument);
            format.fmt.pix.sizeimage = format.fmt.pix.bytesperline * format.fmt.pix.height;
        }
        return 0;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override
    {
        return ::pwrite(fd, data, size, 0);
    }
    ssize_t read(int fd, void* buffer, std::size_t size) override
    {
        return kernel_->read(fd, buffer, size);
    }
    int poll(pollfd* fds, nfds_t count, int timeout) override
    {
        return kernel_->poll(fds, count, timeout);
    }
    int inotifyInit() override { return kernel_->inotifyInit(); }
    int inotifyAddWatch(int fd, const char* path, std::uint32_t mask) override
    {
        return kernel_->inotifyAddWatch(fd, path, mask);
    }
    std::vector<std::string> listDirectory(const std::string& path) override
    {
        return kernel_->listDirectory(path);
    }
    std::optional<std::string> readLink(const std::string& path) override
    {
        return kernel_->readLink(path);
    }
    std::optional<std::string> readTextFile(const std::string& path) override
    {
        return kernel_->readTextFile(path);
    }
    pid_t processId() override { return kernel_->processId(); }

private:
    std::shared_ptr<LoopbackSystem> kernel_;
};

media::PixelBufferRef portrait()
{
    cv::Mat photo = cv::imread(ORVELLO_BENCH_PORTRAIT, cv::IMREAD_COLOR);
    if (photo.empty()) {
        photo = cv::Mat(480, 640, CV_8UC3, cv::Scalar(120, 140, 160));
    }
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    auto frame = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    cv::Mat target(1080, 1920, CV_8UC4, frame->baseAddress(), frame->bytesPerRow());
    cv::cvtColor(scaled, target, cv::COLOR_BGR2BGRA);
    return frame;
}

// This process's user + system CPU time from /proc/self/stat, in seconds.
double processCpuSeconds()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which is in parentheses).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

int allowedCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
    auto kernel = LoopbackSystem::system();
    const auto device = v4l2loopback::findLoopbackDevice(*kernel);
    std::shared_ptr<LoopbackSystem> system =
        device ? kernel
               : std::static_pointer_cast<LoopbackSystem>(std::make_shared<MemfdNodeSystem>());
    v4l2loopback::LoopbackWriter writer(system, device.value_or("memfd"));
    if (!writer.open()) {
        std::fprintf(stderr, "cannot open %s\n", device.value_or("memfd").c_str());
        return 1;
    }
    const auto frame = portrait();
    for (int i = 0; i < 30; ++i) { // warm up caches and the page cache
        writer.writeFrame(*frame);
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> milliseconds;
    milliseconds.reserve(std::size_t(frames));
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto before = Clock::now();
        if (!writer.writeFrame(*frame)) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    // The write alone: the idle frame needs no conversion.
    std::vector<double> writeOnly;
    writeOnly.reserve(std::size_t(frames));
    for (int i = 0; i < frames; ++i) {
        const auto before = Clock::now();
        writer.writeIdleFrame();
        writeOnly.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    std::sort(writeOnly.begin(), writeOnly.end());
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto percentile = [&](double p) {
        return milliseconds[std::min(milliseconds.size() - 1,
                                     std::size_t(p * double(milliseconds.size())))];
    };
    std::printf("v4l2loopback conversion + write, 1920x1080 BGRA -> YUYV, %d frames\n", frames);
    std::printf("  target:      %s\n",
                device ? device->c_str() : "memfd stand-in for the driver's copy");
    std::printf("  nproc:       %ld online, %d allowed to this process\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), allowedCores());
    std::printf("  wall/frame:  mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                wall * 1000.0 / frames, percentile(0.50), percentile(0.99), milliseconds.back());
    std::printf("  write alone: p50 %.3f ms (the idle frame, no conversion)\n",
                writeOnly[writeOnly.size() / 2]);
    std::printf("  CPU/frame:   %.3f ms (user + system, /proc/self/stat)\n", cpu * 1000.0 / frames);
    const double cpuPerFrame = cpu * 1000.0 / frames;
    std::printf("  target <= 2 ms per frame: CPU %s, wall p99 %s\n",
                cpuPerFrame <= 2.0 ? "met" : "NOT met",
                percentile(0.99) <= 2.0 ? "met" : "NOT met");
    return 0;
}
