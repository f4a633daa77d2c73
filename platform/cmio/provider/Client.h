#pragma once

#include "foundation/Uuid.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvello::cmio {

class Client;
using ClientRef = std::shared_ptr<const Client>;

// A process connected to the provider (one per connection), or an in-process
// reader attached to an output stream. The service creates clients; sources
// receive them and may keep them.
//
// Immutable; thread-safe.
class Client {
public:
    Client(Uuid clientID, std::int32_t processID, std::uint32_t userID, std::string executableName);

    // Unique for each connection, never reused.
    const Uuid& clientID() const { return clientID_; }
    // The peer's process and user, as the kernel reported them (SO_PEERCRED).
    std::int32_t processID() const { return processID_; }
    std::uint32_t userID() const { return userID_; }
    // The peer's command name (/proc/<pid>/comm) when it connected; for
    // diagnostics only, never for decisions.
    const std::string& executableName() const { return executableName_; }

private:
    Uuid clientID_;
    std::int32_t processID_;
    std::uint32_t userID_;
    std::string executableName_;
};

} // namespace orvello::cmio
