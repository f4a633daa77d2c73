/*
 * Answers camera permission requests from the backend's status or, while that is undetermined,
 * from one shared prompt. A settled status is answered through the completion queue; otherwise the
 * completion is parked in the waiting list, and the first one parked opens the prompt. The
 * prompt's callback records the answer and hands the parked completions to the same queue. The
 * lock guards this shared state and is not held while the backend is called.
 */
#include "capture/CaptureAuthorization.h"

#include "dispatch/SerialQueue.h"
#include "foundation/Mutex.h"

#include <optional>
#include <vector>

namespace orvello::capture {

struct CaptureAuthorization::State {
    std::shared_ptr<CameraAccessBackend> backend;
    dispatch::SerialQueue completionQueue{"io.orvello.capture.authorization"};

    Mutex lock;
    // The answer to the last prompt, for backends that do not remember it.
    std::optional<AuthorizationStatus> answered GUARDED_BY(lock);
    bool isPrompting GUARDED_BY(lock) = false;
    std::vector<std::function<void(bool)>> waiting GUARDED_BY(lock);
    bool isClosed GUARDED_BY(lock) = false;

    // A remembered answer only fills in for NotDetermined: if the backend later reports Denied,
    // that wins over an earlier Authorized.
    AuthorizationStatus currentStatus()
    {
        const AuthorizationStatus status = backend->currentStatus();
        MutexLock guard(lock);
        if (status == AuthorizationStatus::NotDetermined && answered) {
            return *answered;
        }
        return status;
    }

    void complete(std::function<void(bool)> completion, bool granted)
    {
        completionQueue.async(
            [completion = std::move(completion), granted] { completion(granted); });
    }
};

CaptureAuthorization::CaptureAuthorization(std::shared_ptr<CameraAccessBackend> backend)
    : state_(std::make_shared<State>())
{
    state_->backend = std::move(backend);
}

CaptureAuthorization::~CaptureAuthorization()
{
    MutexLock guard(state_->lock);
    state_->isClosed = true;
    state_->waiting.clear();
}

AuthorizationStatus CaptureAuthorization::status(MediaType mediaType) const
{
    if (mediaType != MediaType::Video) {
        return AuthorizationStatus::Restricted;
    }
    return state_->currentStatus();
}

void CaptureAuthorization::requestAccess(MediaType mediaType,
                                         std::function<void(bool granted)> completion)
{
    if (!completion) {
        return;
    }
    const AuthorizationStatus status = this->status(mediaType);
    if (status != AuthorizationStatus::NotDetermined) {
        state_->complete(std::move(completion), status == AuthorizationStatus::Authorized);
        return;
    }
    {
        // Checking the answer, parking and setting isPrompting share one lock hold, so a request
        // either sees the answer or is in the list the callback takes.
        MutexLock guard(state_->lock);
        if (state_->answered) {
            // A prompt answered between the status read and here.
            state_->complete(std::move(completion),
                             *state_->answered == AuthorizationStatus::Authorized);
            return;
        }
        state_->waiting.push_back(std::move(completion));
        if (state_->isPrompting) {
            return;
        }
        state_->isPrompting = true;
    }
    // A weak reference, so an open prompt does not keep the state alive.
    std::weak_ptr<State> weak = state_;
    state_->backend->prompt([weak](CameraAccessBackend::Answer answer) {
        const auto state = weak.lock();
        if (!state) {
            return;
        }
        std::vector<std::function<void(bool)>> waiting;
        {
            MutexLock guard(state->lock);
            state->isPrompting = false;
            // The destructor may run after weak.lock() succeeded; the state then outlives its
            // owner, and this flag discards the answer.
            if (state->isClosed) {
                return;
            }
            // Unavailable is remembered as Restricted, so later requests get false without another
            // prompt while the backend stays NotDetermined.
            state->answered =
                answer == CameraAccessBackend::Answer::Granted   ? AuthorizationStatus::Authorized
                : answer == CameraAccessBackend::Answer::Refused ? AuthorizationStatus::Denied
                                                                 : AuthorizationStatus::Restricted;
            waiting.swap(state->waiting);
        }
        for (auto& waiter : waiting) {
            state->complete(std::move(waiter), answer == CameraAccessBackend::Answer::Granted);
        }
    });
}

} // namespace orvello::capture
