#pragma once

#include "cmio/provider/Stream.h"
#include "foundation/Mutex.h"
#include "foundation/ThreadChecks.h"
#include "pipewire/PipeWireConnection.h"
#include "pipewire/ReaderAttachment.h"
#include "pipewire/ReconnectBackoff.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orvello::pipewire {

// Publishes the virtual camera's output stream as a PipeWire camera node.
//
// The node is a reader of the output stream like any other: while PipeWire
// reports at least one consumer (the node's stream is streaming and a
// consumer has taken a buffer: a link that is only set up, or a program
// that enumerates the node's formats, is none) the bridge's reader is
// attached to the output stream and counts as one consumer there,
// so the consumer-active property and demand-driven capture see PipeWire
// clients exactly like camera-service clients. Paused, error or a lost
// daemon detach it again.
//
// Without a PipeWire daemon the extension serves as before; the bridge says
// so once and keeps trying to connect, with back-off, so the node appears
// when PipeWire starts or restarts.
//
// Threads: the bridge's own thread opens and closes the connection and
// attaches and detaches the reader (both may block); PipeWire's loop thread
// only reports state changes to it. start() and stop() from any other thread.
class PipeWireCameraBridge {
public:
    enum class State {
        Stopped,
        WaitingForPipeWire, // no daemon answered; retrying
        Published,          // the node exists, nobody reads it
        Streaming,          // consumers read it; the reader is attached
    };

    struct Options {
        std::chrono::milliseconds firstRetryDelay{100};
        std::chrono::milliseconds longestRetryDelay{3000};
    };

    PipeWireCameraBridge(std::shared_ptr<PipeWireConnection> connection,
                         std::unique_ptr<ReaderAttachment> attachment, Options options);
    // Stops first.
    ~PipeWireCameraBridge();
    PipeWireCameraBridge(const PipeWireCameraBridge&) = delete;
    PipeWireCameraBridge& operator=(const PipeWireCameraBridge&) = delete;

    // The bridge for a served source stream over libpipewire; nothing (with
    // one log line) when the build has no PipeWire.
    static std::unique_ptr<PipeWireCameraBridge> createForStream(cmio::StreamRef stream);

    // Starts connecting. Idempotent.
    void start();
    // Detaches the reader, withdraws the node, disconnects and ends the
    // bridge's thread; waits for all of it. Idempotent.
    void stop();

    State state() const;
    // Connection attempts so far (successful or not).
    std::uint64_t connectionAttempts() const;

private:
    class GenerationListener;
    class FrameForwarder;

    struct NodeEvent {
        std::uint64_t generation;
        NodeState state;
        std::string reason;
    };

    void post(NodeEvent event);
    void run();
    void tryConnect();
    void handle(const NodeEvent& event);
    void attachReader();
    void detachReader();
    void closeConnection();
    void scheduleRetry();
    void setState(State state);

    const std::shared_ptr<PipeWireConnection> connection_;
    const std::unique_ptr<ReaderAttachment> attachment_;
    const std::shared_ptr<FrameForwarder> reader_;

    mutable Mutex mutex_;
    ConditionVariable wake_;
    std::deque<NodeEvent> events_ GUARDED_BY(mutex_);
    std::optional<std::chrono::steady_clock::time_point> retryAt_ GUARDED_BY(mutex_);
    bool isStopping_ GUARDED_BY(mutex_) = false;
    State state_ GUARDED_BY(mutex_) = State::Stopped;
    std::uint64_t attempts_ GUARDED_BY(mutex_) = 0;
    std::thread thread_ GUARDED_BY(startStopMutex_);

    // The bridge's thread only.
    ReconnectBackoff backoff_;
    std::unique_ptr<GenerationListener> listener_;
    std::uint64_t generation_ = 0;
    bool isOpen_ = false;
    bool isAttached_ = false;
    bool hasReportedAbsence_ = false;
    ThreadChecker bridgeThread_;
    Mutex startStopMutex_; // serialises start() and stop()
};

const char* toString(PipeWireCameraBridge::State state);

} // namespace orvello::pipewire
