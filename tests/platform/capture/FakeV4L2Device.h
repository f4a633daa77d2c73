#pragma once

#include "capture/V4L2Interface.h"
#include "capture/V4L2NodeEnumerator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvello::capture::testing {

// One size of a fake camera, with the intervals it offers there.
struct FakeFrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals; // numerator, denominator
};

struct FakeFormat {
    std::uint32_t pixelFormat = 0;
    std::vector<FakeFrameSize> sizes;
    // Offer the sizes as one stepwise range (min = first, max = last, in
    // steps of stepWidth x stepHeight), or as a continuous one; the last
    // size's intervals are offered at every size of the range.
    bool isStepwise = false;
    bool isContinuous = false;
    std::uint32_t stepWidth = 2;
    std::uint32_t stepHeight = 2;
};

// The DV timings of an HDMI-style input (v4l2_bt_timings).
struct FakeDvTimings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixelClock = 0;
    std::uint32_t horizontalBlanking = 0; // front porch + sync + back porch
    std::uint32_t verticalBlanking = 0;
    bool isInterlaced = false;
    // Blanking of the second field, for interlaced timings.
    std::uint32_t secondFieldVerticalBlanking = 0;
    // VIDIOC_G_DV_TIMINGS fails; only VIDIOC_QUERY_DV_TIMINGS answers.
    bool answersQueryOnly = false;
};

// What a fake node is and does.
struct FakeCameraSpec {
    std::string driver = "uvcvideo";
    std::string card = "Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    std::uint32_t deviceCaps = 0; // 0: video capture + streaming
    std::vector<FakeFormat> formats;
    // errno for open(); 0 opens.
    int openError = 0;
    // Another program streams from the camera: it opens, but setting a
    // format and requesting buffers fail with EBUSY, as uvcvideo answers.
    bool isBusy = false;
    // Frame payloads, handed out in turn, one per dequeued buffer.
    std::vector<std::vector<std::uint8_t>> frames;
    // Every n-th buffer (1-based) comes back flagged as broken; 0: none.
    unsigned brokenEvery = 0;
    // S_FMT answers with this pixel format instead of the requested one.
    std::uint32_t forcedPixelFormat = 0;
    bool acceptsFrameInterval = true;
    // Extra bytes per row the driver pads YUYV/NV12 rows with.
    std::uint32_t rowPadding = 0;
    // Buffers REQBUFS grants, whatever is asked; 0: what is asked.
    std::uint32_t grantedBuffers = 0;
    // The colour description G_FMT/S_FMT report (V4L2_COLORSPACE_*, ...).
    std::uint32_t colorspace = 0;
    std::uint32_t ycbcrEncoding = 0;
    std::uint32_t quantization = 0;
    // The interval G_PARM reports when none was set (0/0: G_PARM fails
    // unless S_PARM set one).
    std::pair<std::uint32_t, std::uint32_t> ownInterval{0, 0};
    // S_PARM answers with this interval instead of the requested one.
    std::pair<std::uint32_t, std::uint32_t> adjustedInterval{0, 0};
    // An input with DV timings (VIDIOC_ENUMINPUT says V4L2_IN_CAP_DV_TIMINGS).
    std::optional<FakeDvTimings> dvTimings;
};

// Counters a test reads back.
struct FakeCameraStats {
    int opens = 0;
    int closes = 0;
    int streamOns = 0;
    int streamOffs = 0;
    int mappedBuffers = 0;  // currently mapped
    int grantedBuffers = 0; // currently requested from the driver
    int queuedBuffers = 0;  // currently queued to the driver
    std::uint64_t dequeued = 0;
    // Polls and ioctls that told the caller the node has gone (unplugged).
    std::uint64_t goneReports = 0;
    // Every ioctl on a descriptor of the camera.
    std::uint64_t ioctls = 0;
    std::uint32_t setPixelFormat = 0;
    std::uint32_t setWidth = 0;
    std::uint32_t setHeight = 0;
    std::uint32_t setIntervalNumerator = 0;
    std::uint32_t setIntervalDenominator = 0;
};

// A V4L2 driver in memory: nodes by path, each a FakeCameraSpec, with the
// ioctls the backend uses, memory-mapped buffers and poll readiness. A frame
// is ready whenever the node streams with a buffer queued and frames are
// left (all of them cycle unless maxFrames is set). Descriptors are real
// eventfds, so they mix with other descriptors in poll().
//
// Thread-safe.
class FakeV4L2Device final : public V4L2Interface {
public:
    FakeV4L2Device() = default;
    ~FakeV4L2Device() override;

    // A camera at the path; one that was there (unplugged or not) stays
    // what the descriptors opened on it see, as a new device would.
    void addCamera(const std::string& path, FakeCameraSpec spec);
    // The camera is unplugged: open fails, poll reports an error, ioctls on
    // open descriptors fail with ENODEV; munmap and close still work.
    void unplug(const std::string& path);
    // Frames handed out before the camera goes quiet (0: no limit).
    void setMaxFrames(const std::string& path, std::uint64_t maxFrames);
    FakeCameraStats stats(const std::string& path) const;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) override;

private:
    struct Buffer {
        std::vector<std::uint8_t> memory;
        bool isQueued = false;
        bool isMapped = false;
        std::uint32_t bytesUsed = 0;
        std::uint32_t flags = 0;
    };
    struct Camera {
        FakeCameraSpec spec;
        bool isUnplugged = false;
        bool isStreaming = false;
        // The descriptor that requested the buffers: closing it, and no
        // other, ends the stream and frees the queue, as in the kernel.
        int ownerFd = -1;
        std::uint32_t pixelFormat = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t bytesPerLine = 0;
        std::uint32_t sizeImage = 0;
        std::pair<std::uint32_t, std::uint32_t> interval{0, 0};
        std::vector<Buffer> buffers;
        std::vector<std::uint32_t> queueOrder;
        std::uint64_t frameCounter = 0;
        std::uint64_t maxFrames = 0;
        FakeCameraStats stats;
    };

    int handle(Camera& camera, int fd, unsigned long request, void* argument);
    bool isReady(const Camera& camera) const;

    mutable std::mutex lock_;
    // The camera at each path now, and every camera ever added (mappings
    // outlive descriptors and replugging).
    std::map<std::string, std::shared_ptr<Camera>> cameras_;
    std::vector<std::shared_ptr<Camera>> allCameras_;
    std::map<int, std::shared_ptr<Camera>> openFds_;
};

// A node list a test writes.
class FakeNodeEnumerator final : public V4L2NodeEnumerator {
public:
    std::vector<V4L2NodeInfo> enumerate() const override;
    void setNodes(std::vector<V4L2NodeInfo> nodes);

private:
    mutable std::mutex lock_;
    std::vector<V4L2NodeInfo> nodes_;
};

// Reads a fixture from tests/fixtures/capture.
std::vector<std::uint8_t> readFixture(const std::string& name);

} // namespace orvello::capture::testing
