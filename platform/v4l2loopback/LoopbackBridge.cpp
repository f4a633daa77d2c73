#include "v4l2loopback/LoopbackBridge.h"

#include "dispatch/SerialQueue.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "v4l2loopback/LoopbackWriter.h"
#include "v4l2loopback/ReaderPresence.h"

#include <atomic>
#include <thread>

namespace orvello::v4l2loopback {

namespace {

const Logger& logger()
{
    // Allocated once and not destroyed, so logging still works while other static objects are torn
    // down at exit.
    static const Logger& instance = *new Logger("io.orvello.v4l2loopback", "Bridge");
    return instance;
}

// The hand-over from the stream's sending thread to the writer thread: the
// newest frame not written yet.
struct FrameSlot {
    Mutex lock;
    ConditionVariable changed;
    media::SampleBufferRef frame GUARDED_BY(lock);
    bool isReaderPresent GUARDED_BY(lock) = false;
    bool isStopping GUARDED_BY(lock) = false;
};

// What the stream holds (weakly): hands frames to the slot and never blocks
// for longer than the slot's lock is held for a pointer swap.
class SlotReader final : public cmio::OutputStreamReader {
public:
    explicit SlotReader(std::shared_ptr<FrameSlot> slot) : slot_(std::move(slot)) {}

    void streamDidSendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                                   cmio::StreamDiscontinuityFlags, std::uint64_t) override
    {
        {
            MutexLock guard(slot_->lock);
            // Replaces a frame not yet taken: if two arrive during one write, only the second is
            // written. A slow device thus drops frames instead of building a queue.
            slot_->frame = sampleBuffer;
        }
        slot_->changed.notifyOne();
    }

private:
    std::shared_ptr<FrameSlot> slot_;
};

} // namespace

// Shared between the bridge and the callbacks, which hold it weakly so that a late presence report
// or queued block finds either a live Core or nothing. The writer thread uses a plain pointer,
// which holds because the bridge's destructor joins it first.
struct LoopbackBridge::Core : std::enable_shared_from_this<Core> {
    // Members are initialised in declaration order, so loopbackSystem copies system before writer
    // moves from it, and slot exists before reader takes it.
    Core(std::shared_ptr<LoopbackSystem> system, const std::string& devicePath,
         Attachment attachmentIn, Options optionsIn)
        : loopbackSystem(system), attachment(std::move(attachmentIn)), options(optionsIn),
          writer(std::move(system), devicePath), slot(std::make_shared<FrameSlot>()),
          reader(std::make_shared<SlotReader>(slot)),
          attachQueue(std::make_unique<dispatch::SerialQueue>("io.orvello.v4l2loopback.attach"))
    {
    }

    void runWriter();
    void readerPresenceChanged(bool isPresent);

    const std::shared_ptr<LoopbackSystem> loopbackSystem;
    const Attachment attachment;
    const Options options;
    LoopbackWriter writer; // on the writer thread once it runs
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<SlotReader> reader;
    std::unique_ptr<ReaderPresence> presence;
    std::unique_ptr<dispatch::SerialQueue> attachQueue;
    bool isAttachedOnQueue = false; // on the attach queue
    // Copy of isAttachedOnQueue that other threads may read.
    std::atomic<bool> isAttached{false};
    std::atomic<bool> hasFailed{false};
    std::atomic<std::uint64_t> framesWritten{0};
    std::thread writerThread;
};

void LoopbackBridge::Core::runWriter()
{
    bool wasReaderPresent = false;
    for (;;) {
        media::SampleBufferRef frame;
        {
            MutexLock guard(slot->lock);
            const auto interval = slot->isReaderPresent ? options.idleIntervalWithReader
                                                        : options.idleIntervalWithoutReader;
            const auto deadline = std::chrono::steady_clock::now() + interval;
            while (!slot->frame && !slot->isStopping &&
                   slot->changed.waitUntil(guard, deadline) == std::cv_status::no_timeout) {
            }
            if (slot->isStopping) {
                return;
            }
            // A reader's arrival or departure starts or stops the stream: the
            // picture of the last one is not repeated into the next.
            if (slot->isReaderPresent != wasReaderPresent) {
                wasReaderPresent = slot->isReaderPresent;
                writer.forgetFrame();
            }
            frame = std::move(slot->frame);
            slot->frame.reset();
        }
        if (frame && frame->imageBuffer()) {
            if (writer.writeFrame(*frame->imageBuffer())) {
                framesWritten.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            writer.writeIdleFrame();
        }
        if (writer.hasFailed()) {
            hasFailed = true;
            return;
        }
    }
}

void LoopbackBridge::Core::readerPresenceChanged(bool isPresent)
{
    {
        MutexLock guard(slot->lock);
        slot->isReaderPresent = isPresent;
    }
    slot->changed.notifyOne();
    // Attaching runs on the queue, so the reporting thread does not wait for the stream.
    attachQueue->async([weakCore = weak_from_this(), isPresent] {
        const auto core = weakCore.lock();
        // A repeated report changes nothing. A failed attach leaves the flag false, so the next
        // report of a reader tries again and a report of none has nothing to detach.
        if (!core || core->isAttachedOnQueue == isPresent) {
            return;
        }
        if (isPresent) {
            if (!core->attachment.attach(core->reader)) {
                logger().error("Failed to attach %s to the output stream",
                               core->writer.devicePath().c_str());
                return;
            }
        } else {
            core->attachment.detach(core->reader);
        }
        core->isAttachedOnQueue = isPresent;
        core->isAttached = isPresent;
    });
}

LoopbackBridge::Attachment LoopbackBridge::attachmentTo(cmio::StreamRef outputStream)
{
    Attachment attachment;
    attachment.attach = [outputStream](const std::shared_ptr<cmio::OutputStreamReader>& reader) {
        cmio::ExtensionError error;
        if (!outputStream->attachReader(reader, &error)) {
            logger().error("The output stream refuses a reader: %s",
                           error.localizedDescription.c_str());
            return false;
        }
        return true;
    };
    attachment.detach = [outputStream](const std::shared_ptr<cmio::OutputStreamReader>& reader) {
        outputStream->detachReader(reader);
    };
    return attachment;
}

LoopbackBridge::LoopbackBridge(std::shared_ptr<LoopbackSystem> system, std::string devicePath,
                               Attachment attachment)
    : LoopbackBridge(std::move(system), std::move(devicePath), std::move(attachment), Options{})
{
}

LoopbackBridge::LoopbackBridge(std::shared_ptr<LoopbackSystem> system, std::string devicePath,
                               Attachment attachment, Options options)
    : devicePath_(std::move(devicePath)),
      core_(std::make_shared<Core>(std::move(system), devicePath_, std::move(attachment), options))
{
}

LoopbackBridge::~LoopbackBridge()
{
    // No presence reports after this; then the last attach or detach runs
    // out and the reader is detached; then the writer stops.
    core_->presence.reset();
    // sync waits its turn behind the blocks already queued, so the flag read here is final and an
    // attached reader is detached once.
    core_->attachQueue->sync([core = core_.get()] {
        if (core->isAttachedOnQueue) {
            core->attachment.detach(core->reader);
            core->isAttachedOnQueue = false;
            core->isAttached = false;
        }
    });
    {
        // Set under the lock so the writer cannot miss it between testing the flag and starting to
        // wait.
        MutexLock guard(core_->slot->lock);
        core_->slot->isStopping = true;
    }
    core_->slot->changed.notifyOne();
    if (core_->writerThread.joinable()) {
        core_->writerThread.join();
    }
    // Only after the join, since the thread uses the writer until it ends.
    core_->writer.close();
}

bool LoopbackBridge::start()
{
    // Covers two cases: a second call finds the thread joinable and returns true without reopening
    // the device, while a failed open returns false.
    if (core_->writerThread.joinable() || !core_->writer.open()) {
        return core_->writerThread.joinable();
    }
    // Readers see the device only once a frame was written.
    if (!core_->writer.writeIdleFrame()) {
        core_->writer.close();
        return false;
    }
    // The presence watcher is given the writer's descriptor, so it is created after open and, on
    // failure here as in the destructor, released before close.
    core_->presence = std::make_unique<ReaderPresence>(
        core_->loopbackSystem, devicePath_, core_->writer.fd(),
        [weakCore = std::weak_ptr<Core>(core_)](bool isPresent) {
            if (const auto core = weakCore.lock()) {
                core->readerPresenceChanged(isPresent);
            }
        },
        core_->options.settleTime);
    if (!core_->presence->start()) {
        core_->presence.reset();
        core_->writer.close();
        return false;
    }
    core_->writerThread = std::thread([core = core_.get()] { core->runWriter(); });
    return true;
}

bool LoopbackBridge::hasFailed() const
{
    return core_->hasFailed;
}

bool LoopbackBridge::isAttached() const
{
    return core_->isAttached;
}

// Counts frames from the stream, not idle ones. Relaxed order is enough because no other data is
// read on the strength of this number.
std::uint64_t LoopbackBridge::framesWritten() const
{
    return core_->framesWritten.load(std::memory_order_relaxed);
}

} // namespace orvello::v4l2loopback
