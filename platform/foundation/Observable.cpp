/*
 * Keeps a list of observers per publisher and calls them in order on the owner's thread. The
 * publisher owns the list and each subscription holds a weak reference plus a token, so either
 * side may be destroyed first. Cancelling erases the entry with that token, and send() consults
 * the live list before each call.
 */
#include "foundation/Observable.h"

#include "foundation/ThreadChecks.h"

#include <algorithm>

namespace orvello {

struct Subscription::Registry {
    struct Entry {
        std::uint64_t token;
        // Shared so that a snapshot in send() keeps the function alive even if the observer
        // cancels itself while running.
        std::shared_ptr<std::function<void()>> observer;
    };
    std::vector<Entry> entries;
    // Starts at 1 because token 0 marks a subscription without an entry.
    std::uint64_t nextToken = 1;
    // The owner's thread: subscribing, sending and cancelling happen there.
    ThreadChecker ownerThread;
};

Subscription::Subscription(std::weak_ptr<Registry> registry, std::uint64_t token)
    : registry_(std::move(registry)), token_(token)
{
}

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        // The old subscription must end before its registry and token are overwritten, or its
        // entry could no longer be found.
        cancel();
        registry_ = std::move(other.registry_);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

Subscription::~Subscription()
{
    cancel();
}

void Subscription::cancel()
{
    if (auto registry = registry_.lock()) {
        registry->ownerThread.assertOnBoundThread();
        auto& entries = registry->entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [this](const auto& entry) { return entry.token == token_; }),
                      entries.end());
    }
    registry_.reset();
    token_ = 0;
}

bool Subscription::isActive() const
{
    // Move construction copies the token but empties the source's registry pointer, so the source
    // reads as inactive.
    return !registry_.expired() && token_ != 0;
}

ChangePublisher::ChangePublisher() : registry_(std::make_shared<Subscription::Registry>())
{
}

Subscription ChangePublisher::subscribe(std::function<void()> observer)
{
    registry_->ownerThread.assertOnBoundThread();
    const std::uint64_t token = registry_->nextToken++;
    registry_->entries.push_back(
        {token, std::make_shared<std::function<void()>>(std::move(observer))});
    return Subscription(registry_, token);
}

void ChangePublisher::send() const
{
    registry_->ownerThread.assertOnBoundThread();
    // Observers may subscribe or cancel while we notify: walk a snapshot, and
    // skip entries cancelled since the snapshot was taken.
    const auto snapshot = registry_->entries;
    // An observer added during this loop is not in the snapshot and first hears the next send().
    for (const auto& entry : snapshot) {
        const auto& live = registry_->entries;
        const bool stillSubscribed = std::any_of(
            live.begin(), live.end(), [&](const auto& e) { return e.token == entry.token; });
        if (stillSubscribed) {
            (*entry.observer)();
        }
    }
}

} // namespace orvello
