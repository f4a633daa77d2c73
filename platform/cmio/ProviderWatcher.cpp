/*
 * Builds a watcher around a newly allocated shared State; start() reports false and stop() has no
 * effect, in whatever order they are called.
 */
#include "cmio/ProviderWatcher.h"

namespace orvello::cmio {

struct ProviderWatcher::State {};

ProviderWatcher::ProviderWatcher(dispatch::DispatchQueue&, Handler, std::filesystem::path)
    : state_(std::make_shared<State>())
{
}

ProviderWatcher::~ProviderWatcher() = default;

bool ProviderWatcher::start() { return false; }

void ProviderWatcher::stop() {}

} // namespace orvello::cmio
