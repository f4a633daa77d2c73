#pragma once

#include "media/SampleBuffer.h"

#include <memory>
#include <string>

namespace orvello::pipewire {

// What the node's stream reports to the bridge.
enum class NodeState {
    Paused,    // published, nobody reads it
    Streaming, // a consumer's link runs and it has taken a buffer
    Lost,      // error, unconnected, or the daemon went away
};

// Receives the node's state changes. Called on the connection's own thread
// (PipeWire's loop thread); must return quickly and must not call back into
// the connection.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void nodeStateChanged(NodeState state, const std::string& reason) = 0;
};

// One connection to the PipeWire daemon carrying the camera node: the thin
// layer between the bridge's state logic and libpipewire.
//
// open() and close() are called from one thread (the bridge's); publishFrame()
// from any thread, also concurrently with close().
class PipeWireConnection {
public:
    virtual ~PipeWireConnection() = default;

    // Connects to the daemon and publishes the node (paused until a consumer
    // links). False, with the reason, when no daemon answers or the node
    // cannot be created; nothing is left open then.
    virtual bool open(ConnectionListener& listener, std::string* reason) = 0;

    // Withdraws the node and disconnects. When it returns, no listener call
    // runs or will run. Harmless when not open.
    virtual void close() = 0;

    // The newest frame for the node's consumers. Never blocks: a frame not
    // yet taken is replaced. The frame is copied once, into the buffer that
    // goes to the consumers. Ignored while not open.
    virtual void publishFrame(const media::SampleBufferRef& sampleBuffer) = 0;
};

// The libpipewire connection; nothing when the build has no PipeWire.
std::unique_ptr<PipeWireConnection> createPipeWireConnection();

} // namespace orvello::pipewire
