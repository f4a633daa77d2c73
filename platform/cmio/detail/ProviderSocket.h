#pragma once

#include "cmio/provider/ServiceOptions.h"
#include "foundation/Result.h"
#include "media/UniqueFd.h"

#include <filesystem>
#include <memory>

namespace orvello::cmio::detail {

// The socket a provider serves on, in the provider directory: the directory
// checked (ours, private), the lock that makes one service per extension
// identifier, a stale socket of a dead process replaced, and the listening
// socket bound and made 0600.
//
// Made on the thread that starts the service; owned by the service core,
// which accepts on it from its I/O thread. Closing it (or destroying it)
// removes the socket file and then gives up the lock.
class ProviderSocket {
public:
    // The listening socket for the options, or why not (the error's code is
    // an errno value where there is one, else 0; its message is the log
    // line).
    static Result<std::unique_ptr<ProviderSocket>> open(const ServiceOptions& options);

    ~ProviderSocket();
    ProviderSocket(const ProviderSocket&) = delete;
    ProviderSocket& operator=(const ProviderSocket&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return listenSocket_.get(); }

    // The next waiting connection (non-blocking, close-on-exec), or an
    // invalid descriptor when none is waiting or accept failed (logged).
    media::UniqueFd acceptNext();

private:
    ProviderSocket(std::filesystem::path path, media::UniqueFd listenSocket,
                   media::UniqueFd lockFile);

    const std::filesystem::path path_;
    media::UniqueFd listenSocket_;
    media::UniqueFd lockFile_;
};

} // namespace orvello::cmio::detail
