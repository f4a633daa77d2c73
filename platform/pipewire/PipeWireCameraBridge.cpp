/*
 * Runs a small state machine on one thread that keeps a camera node published and attaches a
 * stream reader only while the node has consumers. Reports from the connection's thread are queued
 * by post() and handled in run(), which also makes the timed connection attempts. Frames take
 * another path: the attached reader passes them directly to the connection, without the queue. The
 * mutex covers the queue, the retry time, the stop flag and the values that state() and
 * connectionAttempts() read; the connection flags belong to the bridge's thread and need no lock.
 */
#include "pipewire/PipeWireCameraBridge.h"

#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "pipewire/PipeWireCameraNode.h"

#include <string_view>

namespace orvello::pipewire {
namespace {

const Logger& logger()
{
    // Allocated and never destroyed, so logging still works while other static objects are being
    // torn down.
    static const Logger& instance = *new Logger("io.orvello.pipewire", "CameraBridge");
    return instance;
}

} // namespace

// Tags the node's reports with the connection they came from, so a late
// report of a closed connection is not taken for the current one.
class PipeWireCameraBridge::GenerationListener final : public ConnectionListener {
public:
    GenerationListener(PipeWireCameraBridge& bridge, std::uint64_t generation)
        : bridge_(bridge), generation_(generation)
    {
    }

    // Called on the connection's thread, where calling back into the connection is forbidden; it
    // therefore only queues the event, and the bridge's thread acts on it.
    void nodeStateChanged(NodeState state, const std::string& reason) override
    {
        bridge_.post(NodeEvent{generation_, state, reason});
    }

private:
    PipeWireCameraBridge& bridge_;
    const std::uint64_t generation_;
};

// The reader attached to the output stream: hands every frame sent to the
// node. Holds the connection, not the bridge: the stream may call it once
// more while it is being detached.
class PipeWireCameraBridge::FrameForwarder final : public cmio::OutputStreamReader {
public:
    explicit FrameForwarder(std::shared_ptr<PipeWireConnection> connection)
        : connection_(std::move(connection))
    {
    }

    void streamDidSendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                                   cmio::StreamDiscontinuityFlags /*discontinuity*/,
                                   std::uint64_t /*hostTimeInNanoseconds*/) override
    {
        connection_->publishFrame(sampleBuffer);
    }

private:
    const std::shared_ptr<PipeWireConnection> connection_;
};

// The reader is built from the connection_ member, since the parameter has been moved from by
// then; this relies on connection_ being declared before reader_.
PipeWireCameraBridge::PipeWireCameraBridge(std::shared_ptr<PipeWireConnection> connection,
                                           std::unique_ptr<ReaderAttachment> attachment,
                                           Options options)
    : connection_(std::move(connection)), attachment_(std::move(attachment)),
      reader_(std::make_shared<FrameForwarder>(connection_)),
      backoff_(options.firstRetryDelay, options.longestRetryDelay)
{
}

PipeWireCameraBridge::~PipeWireCameraBridge()
{
    stop();
}

std::unique_ptr<PipeWireCameraBridge> PipeWireCameraBridge::createForStream(cmio::StreamRef stream)
{
    auto connection = createPipeWireConnection();
    if (!connection) {
        logger().info("Built without PipeWire: Orvello Camera is not published as a PipeWire node");
        return nullptr;
    }
    return std::make_unique<PipeWireCameraBridge>(std::move(connection),
                                                  attachmentToStream(std::move(stream)), Options{});
}

void PipeWireCameraBridge::start()
{
    MutexLock startStop(startStopMutex_);
    // The thread stays joinable until stop() joins it, so a second start() changes nothing.
    if (thread_.joinable()) {
        return;
    }
    {
        MutexLock lock(mutex_);
        isStopping_ = false;
        // A retry time of now makes the first turn of run() connect without delay.
        retryAt_ = std::chrono::steady_clock::now();
    }
    thread_ = std::thread([this] { run(); });
}

void PipeWireCameraBridge::stop()
{
    // Held across the join, so a concurrent start() waits until the old thread has ended. The
    // bridge's thread must not come here: it would join itself.
    MutexLock startStop(startStopMutex_);
    if (!thread_.joinable()) {
        return;
    }
    {
        MutexLock lock(mutex_);
        isStopping_ = true;
    }
    wake_.notifyAll();
    // Joined with mutex_ released, because run() needs that mutex to see the flag and finish.
    thread_.join();
}

PipeWireCameraBridge::State PipeWireCameraBridge::state() const
{
    MutexLock lock(mutex_);
    return state_;
}

std::uint64_t PipeWireCameraBridge::connectionAttempts() const
{
    MutexLock lock(mutex_);
    return attempts_;
}

void PipeWireCameraBridge::post(NodeEvent event)
{
    {
        MutexLock lock(mutex_);
        events_.push_back(std::move(event));
    }
    wake_.notifyAll();
}

// Each turn does one thing, then checks isStopping_ again. Queued events go before a due retry.
// The lock is dropped around handle() and tryConnect(), since both may block and both lock mutex_
// themselves through setState() or scheduleRetry().
void PipeWireCameraBridge::run()
{
    MutexLock lock(mutex_);
    while (!isStopping_) {
        if (!events_.empty()) {
            NodeEvent event = std::move(events_.front());
            events_.pop_front();
            lock.unlock();
            handle(event);
            lock.lock();
            continue;
        }
        if (retryAt_ && std::chrono::steady_clock::now() >= *retryAt_) {
            // Cleared before the attempt, because a failed tryConnect() sets the next time itself.
            retryAt_.reset();
            lock.unlock();
            tryConnect();
            lock.lock();
            continue;
        }
        if (retryAt_) {
            wake_.waitUntil(lock, *retryAt_);
        } else {
            wake_.wait(lock);
        }
    }
    // Events still queued are dropped; the steps below undo whatever state they would have
    // changed.
    events_.clear();
    retryAt_.reset();
    lock.unlock();

    // The reader goes first, so the output stream stops counting this consumer before the node is
    // withdrawn.
    detachReader();
    closeConnection();
    setState(State::Stopped);
    // The next start() runs on a new thread.
    bridgeThread_.detach();
}

void PipeWireCameraBridge::tryConnect()
{
    bridgeThread_.assertOnBoundThread();
    {
        MutexLock lock(mutex_);
        ++attempts_;
    }
    // A fresh tag for every connection: reports of an earlier one are stale.
    ++generation_;
    listener_ = std::make_unique<GenerationListener>(*this, generation_);
    std::string reason;
    // Reports made during open() wait in the queue, as this thread is busy here; by the time
    // handle() sees them, isOpen_ is set.
    if (connection_->open(*listener_, &reason)) {
        isOpen_ = true;
        backoff_.reset();
        hasReportedAbsence_ = false;
        // The line comes first: whoever sees the new state sees it logged.
        logger().info("Orvello Camera is published as the PipeWire node \"%.*s\"",
                      int(kNodeName.size()), kNodeName.data());
        setState(State::Published);
        return;
    }
    // Only the first failure of an outage is logged; a successful open() arms the message again.
    if (!hasReportedAbsence_) {
        hasReportedAbsence_ = true;
        logger().info("PipeWire is not available (%s): Orvello Camera is served to camera-service "
                      "clients only until PipeWire starts",
                      reason.c_str());
    }
    setState(State::WaitingForPipeWire);
    scheduleRetry();
}

void PipeWireCameraBridge::handle(const NodeEvent& event)
{
    bridgeThread_.assertOnBoundThread();
    // If connection 3 is lost twice, the first report clears isOpen_ and the second is ignored;
    // once connection 4 has been tried, anything tagged 3 fails the generation test.
    if (event.generation != generation_ || !isOpen_) {
        return;
    }
    switch (event.state) {
    case NodeState::Streaming:
        attachReader();
        break;
    case NodeState::Paused:
        detachReader();
        setState(State::Published);
        break;
    case NodeState::Lost:
        detachReader();
        closeConnection();
        logger().info("The PipeWire node was lost (%s); reconnecting", event.reason.c_str());
        // The next failed attempts belong to this same outage: no more lines.
        hasReportedAbsence_ = true;
        setState(State::WaitingForPipeWire);
        scheduleRetry();
        break;
    }
}

void PipeWireCameraBridge::attachReader()
{
    bridgeThread_.assertOnBoundThread();
    if (isAttached_) {
        return;
    }
    std::string reason;
    // On failure the node stays open and the state unchanged; a later Streaming report tries
    // again.
    if (!attachment_->attach(reader_, &reason)) {
        logger().error("A PipeWire consumer cannot read Orvello Camera: %s", reason.c_str());
        return;
    }
    isAttached_ = true;
    setState(State::Streaming);
}

void PipeWireCameraBridge::detachReader()
{
    bridgeThread_.assertOnBoundThread();
    if (!isAttached_) {
        return;
    }
    attachment_->detach(reader_);
    isAttached_ = false;
}

void PipeWireCameraBridge::closeConnection()
{
    bridgeThread_.assertOnBoundThread();
    if (isOpen_) {
        connection_->close();
        isOpen_ = false;
    }
    // Destroyed only after close() has returned, which guarantees that no listener call is still
    // running.
    listener_.reset();
}

void PipeWireCameraBridge::scheduleRetry()
{
    bridgeThread_.assertOnBoundThread();
    // The back-off belongs to this thread; only the resulting time is shared and needs the lock.
    const auto delay = backoff_.next();
    MutexLock lock(mutex_);
    retryAt_ = std::chrono::steady_clock::now() + delay;
}

void PipeWireCameraBridge::setState(State state)
{
    MutexLock lock(mutex_);
    state_ = state;
}

const char* toString(PipeWireCameraBridge::State state)
{
    switch (state) {
    case PipeWireCameraBridge::State::Stopped:
        return "stopped";
    case PipeWireCameraBridge::State::WaitingForPipeWire:
        return "waiting for PipeWire";
    case PipeWireCameraBridge::State::Published:
        return "published";
    case PipeWireCameraBridge::State::Streaming:
        return "streaming";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so compilers
    // can warn about a missing case.
    return "unknown";
}

} // namespace orvello::pipewire
