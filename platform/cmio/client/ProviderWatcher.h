#pragma once

#include "dispatch/DispatchQueue.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace orvello::cmio {

// Tells when provider sockets appear in or vanish from the provider
// directory (inotify), so a camera list can be rebuilt: the handler runs on
// the given queue after each change (changes close together may be told
// once). It does not look inside: read 'dev#' of the system object for the
// devices. The handler also runs when a connection this process holds to a
// provider ends (the provider exited or crashed, leaving its socket behind).
//
// Thread-safe; owns one thread while started. The queue must outlive the
// watcher. Destruction stops it; the handler is not running and never starts
// again once stop() returns (unless stop() is called from the handler).
class ProviderWatcher {
public:
    using Handler = std::function<void()>;

    // Watches the given directory; an empty path means providerSocketDirectory().
    ProviderWatcher(dispatch::DispatchQueue& queue, Handler handler,
                    std::filesystem::path directory = {});
    ~ProviderWatcher();
    ProviderWatcher(const ProviderWatcher&) = delete;
    ProviderWatcher& operator=(const ProviderWatcher&) = delete;

    // Starts watching; the directory need not exist yet (its parent is
    // watched until it does). False (with one log line) if there is no
    // directory to watch or inotify fails.
    bool start();
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvello::cmio
