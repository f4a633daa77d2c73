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
#include "v4l2loopback/LoopbackBridge.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"
#include "v4l2loopback/LoopbackWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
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
            return 0;
        }
        if (request == VIDIOC_S_PARM) {
            return 0;
        }
        // No client-usage events, as with v4l2loopback 0.12.7.
        errno = EINVAL;
        return -1;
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

// A reader as V4L2 readers stream: it opens the node and maps its buffers.
struct StreamingReader {
    explicit StreamingReader(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          buffer(fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED)
    {
    }
    ~StreamingReader()
    {
        if (buffer != MAP_FAILED) {
            ::munmap(buffer, 4096);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    StreamingReader(const StreamingReader&) = delete;
    StreamingReader& operator=(const StreamingReader&) = delete;
    int fd;
    void* buffer;
};

// A probe: opens the node, asks about it (stands for VIDIOC_QUERYCAP and the
// format enumeration), keeps it for `hold` and closes it, without streaming.
void probe(const std::string& path, std::chrono::milliseconds hold)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char header[64];
    [[maybe_unused]] const ssize_t length = ::pread(fd, header, sizeof header, 0);
    std::this_thread::sleep_for(hold);
    ::close(fd);
}

// Reader arrival -> attach and departure -> detach through the bridge, on
// the kernel's inotify and /proc with a regular file standing for the node
// (the writer writes into a memfd). Each round a lister opens and closes the
// file within a few milliseconds, then a reader opens it, maps it and keeps
// it. Then probers open it every 750 ms for 30 s, one briefly and one for
// 400 ms each time, and a streaming reader leaves and comes back 800 ms
// later.
void measurePresence()
{
    char pattern[] = "/tmp/orvello-loopback-bench-XXXXXX";
    const int node = ::mkstemp(pattern);
    if (node < 0) {
        return;
    }
    [[maybe_unused]] const int sized = ::ftruncate(node, 4096);
    ::close(node);
    const std::string path = pattern;
    using Clock = std::chrono::steady_clock;
    std::atomic<std::int64_t> attachedAt{0};
    std::atomic<std::int64_t> detachedAt{0};
    std::atomic<int> attaches{0};
    const auto now = [] {
        return std::int64_t(Clock::now().time_since_epoch().count());
    };
    v4l2loopback::LoopbackBridge::Attachment attachment{
        [&](const std::shared_ptr<cmio::OutputStreamReader>&) {
            attachedAt = now();
            ++attaches;
            return true;
        },
        [&](const std::shared_ptr<cmio::OutputStreamReader>&) {
            detachedAt = now();
        }};
    v4l2loopback::LoopbackBridge bridge(std::make_shared<MemfdNodeSystem>(), path, attachment);
    if (!bridge.start()) {
        ::unlink(path.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> arrivals;
    std::vector<double> departures;
    int listersTaken = 0;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const int lister = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(lister);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (attachedAt != 0) {
            ++listersTaken;
        }
        attachedAt = 0;
        detachedAt = 0;
        const auto opened = now();
        auto reader = std::make_unique<StreamingReader>(path);
        while (attachedAt == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        arrivals.push_back(double(attachedAt - opened) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto closed = now();
        reader.reset();
        while (detachedAt == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        departures.push_back(double(detachedAt - closed) / 1e6);
        attachedAt = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Probers, every 750 ms for 30 s.
    attaches = 0;
    int probes = 0;
    const auto probingEnd = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < probingEnd) {
        const auto next = Clock::now() + std::chrono::milliseconds(750);
        probe(path, std::chrono::milliseconds(probes % 2 == 0 ? 5 : 400));
        ++probes;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int probeAttaches = attaches;

    // A reader that leaves and comes back 800 ms later.
    attaches = 0;
    attachedAt = 0;
    detachedAt = 0;
    auto reader = std::make_unique<StreamingReader>(path);
    while (attachedAt == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto left = now();
    reader.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    attachedAt = 0;
    const auto back = now();
    reader = std::make_unique<StreamingReader>(path);
    while (attachedAt == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double awayAsSeen =
        double(attachedAt - (detachedAt != 0 ? detachedAt.load() : left)) / 1e6;
    const double backAfter = double(attachedAt - back) / 1e6;
    const bool wasDetached = detachedAt != 0;
    reader.reset();
    ::unlink(path.c_str());
    std::sort(arrivals.begin(), arrivals.end());
    std::sort(departures.begin(), departures.end());
    std::printf("reader presence without client-usage events (inotify + /proc), %d rounds\n",
                kRounds);
    std::printf("  arrival -> attach:    p50 %.1f ms, max %.1f ms (target <= 500 ms)\n",
                arrivals[arrivals.size() / 2], arrivals.back());
    std::printf("  departure -> detach:  p50 %.1f ms, max %.1f ms (target <= 500 ms)\n",
                departures[departures.size() / 2], departures.back());
    std::printf("  listers taken for readers: %d of %d\n", listersTaken, kRounds);
    std::printf("  probers every 750 ms for 30 s (5 ms and 400 ms open, not streaming): %d "
                "probes, %d attaches (target 0)\n",
                probes, probeAttaches);
    std::printf("  reader away 800 ms: %s, attached again %.1f ms after it was back; the "
                "consumer count was 0 for %.1f ms (the application holds the camera 3 s)\n",
                wasDetached ? "detached" : "not detached", backAfter, awayAsSeen);
}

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
    writer.close();
    measurePresence();
    return 0;
}
