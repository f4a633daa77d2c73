#pragma once

#include "cmio/provider/OutputStreamReader.h"
#include "cmio/provider/Stream.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvello::v4l2loopback {

// Republishes a device's output stream as a v4l2loopback device: writes its
// frames (and the idle frame when none come: the newest frame again, black
// before the first one of a reader's stream) to the node, and attaches to
// the stream as one OutputStreamReader while some program reads the node,
// so a V4L2 reader counts as one output-stream start like any other client.
//
// Threads: a writer thread converts and writes (frames from the stream are
// handed over without blocking; one that is not written before the next
// arrives is dropped); the presence thread watches the readers; attaching
// and detaching (which wait for the provider) run on a serial queue of the
// bridge's own. Created, started and destroyed on one thread; the
// destructor detaches and joins everything.
class LoopbackBridge {
public:
    // How the bridge reaches the stream: attach returns false when the
    // stream refuses. Both are called on the bridge's attach queue.
    struct Attachment {
        std::function<bool(const std::shared_ptr<cmio::OutputStreamReader>&)> attach;
        std::function<void(const std::shared_ptr<cmio::OutputStreamReader>&)> detach;
    };
    static Attachment attachmentTo(cmio::StreamRef outputStream);

    struct Options {
        // The idle frame is written when no frame came for this long while a
        // reader is present...
        std::chrono::milliseconds idleIntervalWithReader{100};
        // ...and, to keep the device listed, this often without one.
        std::chrono::milliseconds idleIntervalWithoutReader{1'000};
        std::chrono::milliseconds settleTime{300};
    };

    LoopbackBridge(std::shared_ptr<LoopbackSystem> system, std::string devicePath,
                   Attachment attachment);
    LoopbackBridge(std::shared_ptr<LoopbackSystem> system, std::string devicePath,
                   Attachment attachment, Options options);
    ~LoopbackBridge();
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

    // Opens the device, writes the first idle frame and starts watching for
    // readers. False (logged) when the device cannot be opened or watched.
    bool start();

    // The device stopped taking frames (gone, broken); the bridge has
    // stopped writing and should be destroyed. Thread-safe.
    bool hasFailed() const;
    // Whether the bridge is attached to the stream now. Thread-safe.
    bool isAttached() const;
    // Frames from the stream written so far. Thread-safe.
    std::uint64_t framesWritten() const;

    const std::string& devicePath() const { return devicePath_; }

private:
    struct Core;
    const std::string devicePath_;
    std::shared_ptr<Core> core_;
};

} // namespace orvello::v4l2loopback
