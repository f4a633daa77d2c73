/*
 * Records the callbacks of a system extension request and runs the main queue until the request is
 * over. Each callback appends one event to a single list, and runRequest recognises the end by the
 * growing number of finished or failed events. The list has no lock, so callbacks and the reading
 * test have to share a thread.
 */
#pragma once

#include "dispatch/MainQueue.h"
#include "sysext/SystemExtensionManager.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvello::sysext::testing {

// A request delegate that writes down what it hears, and whether it heard
// it on the main thread.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    // The kind decides which fields count: result for Finished, error for Failed, existing and
    // replacement for Replacement. The rest hold empty values.
    struct Event {
        enum class Kind { Replacement, Approval, Finished, Failed } kind;
        RequestResult result = RequestResult::Completed;
        SystemExtensionError error;
        SystemExtensionProperties existing;
        SystemExtensionProperties replacement;
        bool isOnMainThread = false;
    };

    // Read when the question arrives, so a test sets it before it submits the request.
    ReplacementAction replacementAnswer = ReplacementAction::Replace;
    std::vector<Event> events;

    ReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest&,
                                const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& replacement) override
    {
        events.push_back({Event::Kind::Replacement, {}, {}, existing, replacement, isMain()});
        return replacementAnswer;
    }
    void requestNeedsUserApproval(const SystemExtensionRequest&) override
    {
        events.push_back({Event::Kind::Approval, {}, {}, {}, {}, isMain()});
    }
    void requestDidFinishWithResult(const SystemExtensionRequest&, RequestResult result) override
    {
        events.push_back({Event::Kind::Finished, result, {}, {}, {}, isMain()});
    }
    void requestDidFailWithError(const SystemExtensionRequest&,
                                 const SystemExtensionError& error) override
    {
        events.push_back({Event::Kind::Failed, {}, error, {}, {}, isMain()});
    }

    int outcomes() const
    {
        int count = 0;
        for (const auto& event : events) {
            count += event.kind == Event::Kind::Finished || event.kind == Event::Kind::Failed;
        }
        return count;
    }

    // Searches from the newest event back. The pointer leads into events, so the next recorded
    // event or a clear() invalidates it.
    const Event* lastOutcome() const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->kind == Event::Kind::Finished || it->kind == Event::Kind::Failed) {
                return &*it;
            }
        }
        return nullptr;
    }

private:
    static bool isMain() { return dispatch::mainQueue().isCurrent(); }
};

// Submits the request with the delegate and runs the main queue until it has
// finished or failed; the outcome, or nothing after the timeout.
inline const RecordingDelegate::Event*
runRequest(SystemExtensionManager& manager, const std::shared_ptr<RecordingDelegate>& delegate,
           std::shared_ptr<SystemExtensionRequest> request,
           std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    // A delegate may serve several requests in turn. With one outcome already recorded, before is
    // 1 and the loop runs until there are 2, so an older result does not end the wait.
    const int before = delegate->outcomes();
    request->setDelegate(delegate);
    manager.submitRequest(std::move(request));
    if (!dispatch::RunLoop::runUntil([&] { return delegate->outcomes() > before; }, timeout)) {
        return nullptr;
    }
    return delegate->lastOutcome();
}

} // namespace orvello::sysext::testing
