/*
 * Checks how camera permission is decided and delivered, first in CaptureAuthorization over a fake
 * portal, then in DeviceNodeAccess over fake device nodes. A request goes in with a completion;
 * the portal holds its prompt open until the test answers, and a collector records the values and
 * the threads they arrive on. Tests wait on the collector before they compare, because completions
 * may run on another thread. The parameterized part turns a list of open errors into one status
 * and checks that the prompt agrees with it.
 */
#include "capture/CaptureAuthorization.h"

#include "CaseName.h"
#include "FakeV4L2Device.h"
#include "capture/DeviceNodeAccess.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>
#include <thread>

namespace orvello::capture {
namespace {

using namespace std::chrono_literals;
using Answer = CameraAccessBackend::Answer;

// A permission service whose prompt the test answers, like a portal whose
// dialog the user has not clicked yet. It does not remember answers.
class FakePortal final : public CameraAccessBackend {
public:
    AuthorizationStatus currentStatus() override
    {
        std::lock_guard guard(lock_);
        return status_;
    }

    // Keeps the completion instead of running it, which leaves the prompt open until answer() is
    // called. The count lets tests prove that requests shared a prompt.
    void prompt(std::function<void(Answer)> completion) override
    {
        std::lock_guard guard(lock_);
        ++prompts_;
        pending_.push_back(std::move(completion));
        changed_.notify_all();
    }

    void setStatus(AuthorizationStatus status)
    {
        std::lock_guard guard(lock_);
        status_ = status;
    }

    // The user answers, on a thread of the portal's.
    void answer(Answer answer)
    {
        // The completions are taken out under the lock and run without it. Each therefore runs
        // once, and one that calls back into the portal does not deadlock on the non-recursive
        // mutex.
        std::vector<std::function<void(Answer)>> pending;
        {
            std::lock_guard guard(lock_);
            pending.swap(pending_);
        }
        // The join means that the portal's completions have returned when answer() does. What they
        // hand on to other threads may still be under way, so tests wait on Answers too.
        std::thread([pending = std::move(pending), answer] {
            for (const auto& completion : pending) {
                completion(answer);
            }
        }).join();
    }

    int prompts()
    {
        std::lock_guard guard(lock_);
        return prompts_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // answer() leaves this unchanged, so a status other than NotDetermined after an answer must
    // come from what CaptureAuthorization remembered.
    AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
    std::vector<std::function<void(Answer)>> pending_;
    int prompts_ = 0;
};

// Completions, collected from whatever thread they run on.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    // Filled together with threads under the lock: the same index in both belongs to the same
    // completion.
    std::vector<bool> values;
    std::vector<std::thread::id> threads;

    // The returned function holds a plain pointer to this object, which must still exist when the
    // completion runs.
    std::function<void(bool)> completion()
    {
        return [this](bool granted) {
            std::lock_guard guard(lock);
            values.push_back(granted);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }

    // Returns a copy of what has arrived once there are count values or five seconds have passed,
    // so the result can be shorter than count on a timeout. waitFor(0) returns at once and serves
    // as a snapshot.
    std::vector<bool> waitFor(std::size_t count)
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 5s, [&] { return values.size() >= count; });
        return values;
    }
};

class CaptureAuthorizationTest : public ::testing::Test {
protected:
    std::shared_ptr<FakePortal> portal_ = std::make_shared<FakePortal>();
};

TEST_F(CaptureAuthorizationTest, PromptsOnceForEveryWaitingRequestAndRemembersTheAnswer)
{
    // Refused and Unavailable both give the requester false, but leave different states behind:
    // Denied and Restricted.
    for (const auto& [answer, granted, statusAfter] :
         {std::tuple{Answer::Granted, true, AuthorizationStatus::Authorized},
          std::tuple{Answer::Refused, false, AuthorizationStatus::Denied},
          std::tuple{Answer::Unavailable, false, AuthorizationStatus::Restricted}}) {
        // A new portal for each round, in place of the fixture's, so that the prompt count starts
        // at zero.
        auto portal = std::make_shared<FakePortal>();
        CaptureAuthorization authorization(portal);
        Answers answers;
        EXPECT_EQ(authorization.status(), AuthorizationStatus::NotDetermined);
        authorization.requestAccess(MediaType::Video, answers.completion());
        authorization.requestAccess(MediaType::Video, answers.completion());
        // Two requests, one prompt: the second joins the one that is already open.
        EXPECT_EQ(portal->prompts(), 1);
        // Nothing is answered while the prompt is open.
        EXPECT_TRUE(answers.waitFor(0).empty());
        EXPECT_EQ(authorization.status(), AuthorizationStatus::NotDetermined);

        portal->answer(answer);
        EXPECT_EQ(answers.waitFor(2), (std::vector<bool>{granted, granted}));
        EXPECT_EQ(authorization.status(), statusAfter);

        // Once answered, a request is answered without asking again.
        authorization.requestAccess(MediaType::Video, answers.completion());
        // The portal still reports NotDetermined, so this third value can come only from the
        // remembered answer; the unchanged prompt count confirms it.
        EXPECT_EQ(answers.waitFor(3).back(), granted);
        EXPECT_EQ(portal->prompts(), 1);
    }
}

TEST_F(CaptureAuthorizationTest, DeterminedStatesAnswerAtOnceAndNeverInsideTheCall)
{
    for (const auto& [status, granted] : {std::pair{AuthorizationStatus::Authorized, true},
                                          std::pair{AuthorizationStatus::Denied, false},
                                          std::pair{AuthorizationStatus::Restricted, false}}) {
        portal_->setStatus(status);
        CaptureAuthorization authorization(portal_);
        EXPECT_EQ(authorization.status(), status);
        Answers answers;
        std::mutex callerLock;
        {
            // A completion run inside the call would deadlock on this lock.
            std::lock_guard guard(callerLock);
            authorization.requestAccess(MediaType::Video,
                                        [&, completion = answers.completion()](bool value) {
                                            std::lock_guard inner(callerLock);
                                            completion(value);
                                        });
        }
        EXPECT_EQ(answers.waitFor(1), std::vector<bool>{granted});
        std::lock_guard guard(answers.lock);
        // The completion ran on a thread other than the caller's. The lock is held because threads
        // is read directly here, not through waitFor.
        EXPECT_NE(answers.threads.front(), std::this_thread::get_id());
    }
    // The three rounds share portal_, so zero covers them all: a determined state does not prompt.
    EXPECT_EQ(portal_->prompts(), 0);
}

TEST_F(CaptureAuthorizationTest, TheBackendsOwnDecisionWins)
{
    // The user answered, then changed the setting in the portal: the
    // portal's remembered state is what counts.
    CaptureAuthorization authorization(portal_);
    Answers answers;
    authorization.requestAccess(MediaType::Video, answers.completion());
    portal_->answer(Answer::Granted);
    // Waits until the grant has been delivered, so that the portal's later change really comes
    // after it.
    answers.waitFor(1);
    portal_->setStatus(AuthorizationStatus::Denied);
    // A determined state from the portal outranks the remembered grant; while the portal says
    // NotDetermined, the remembered answer shows, as in the first test.
    EXPECT_EQ(authorization.status(), AuthorizationStatus::Denied);
}

TEST_F(CaptureAuthorizationTest, AnAnswerAfterDestructionIsIgnored)
{
    Answers answers;
    {
        // Destroyed while its prompt is open. The portal still holds the completion and runs it
        // below, so that completion must not reach into the destroyed object or pass the answer
        // on.
        CaptureAuthorization authorization(portal_);
        authorization.requestAccess(MediaType::Video, answers.completion());
    }
    portal_->answer(Answer::Granted);
    // There is no event to wait for when nothing should happen; the pause gives a stray delivery
    // from another thread time to show up.
    std::this_thread::sleep_for(20ms);
    std::lock_guard guard(answers.lock);
    EXPECT_TRUE(answers.values.empty());
}

TEST_F(CaptureAuthorizationTest, OnlyVideoExists)
{
    // With video authorized, a refusal for audio cannot come from the portal's state.
    portal_->setStatus(AuthorizationStatus::Authorized);
    CaptureAuthorization authorization(portal_);
    EXPECT_EQ(authorization.status(MediaType::Audio), AuthorizationStatus::Restricted);
    Answers answers;
    authorization.requestAccess(MediaType::Audio, answers.completion());
    EXPECT_EQ(answers.waitFor(1), std::vector<bool>{false});
}

// Device-node permissions: the desktop without a sandbox.
struct NodeCase {
    const char* name;
    std::vector<int> openErrors; // one node each; 0 opens
    AuthorizationStatus expected;
};

class DeviceNodeAccessTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(DeviceNodeAccessTest, DecidesFromWhatTheNodesAllow)
{
    auto v4l2 = std::make_shared<testing::FakeV4L2Device>();
    auto nodes = std::make_shared<testing::FakeNodeEnumerator>();
    std::vector<V4L2NodeInfo> infos;
    int index = 0;
    for (const int error : GetParam().openErrors) {
        const std::string name = "video" + std::to_string(index++);
        testing::FakeCameraSpec spec;
        spec.openError = error;
        // A node with ENOENT is listed by the enumerator but unknown to the device fake, like one
        // that vanished between listing and opening. For {ENOENT, EACCES}, video0 is just listed,
        // while video1 exists and refuses, which gives Denied.
        if (error != ENOENT) {
            v4l2->addCamera("/dev/" + name, spec);
        }
        V4L2NodeInfo info;
        info.devnode = "/dev/" + name;
        info.sysname = name;
        infos.push_back(info);
    }
    nodes->setNodes(infos);
    // Published cameras are covered by the published-camera tests.
    DeviceNodeAccess access({v4l2, nodes, false});
    const auto status = access.currentStatus();
    EXPECT_EQ(status, GetParam().expected) << GetParam().name;
    Answers answers;
    access.prompt([completion = answers.completion()](Answer answer) {
        completion(answer == Answer::Granted);
    });
    // The prompt must agree with the status: {EACCES, 0} is Authorized and yields true, {EACCES,
    // EPERM} is Denied and yields false.
    EXPECT_EQ(answers.waitFor(1).front(), status == AuthorizationStatus::Authorized);
}

// One node that opens is enough, whatever the others say. EBUSY counts as permitted because the
// open was not refused for lack of rights, and an empty list is Authorized because no node
// refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNodeAccessTest,
    ::testing::Values(
        NodeCase{"no camera", {}, AuthorizationStatus::Authorized},
        NodeCase{"camera opens", {0}, AuthorizationStatus::Authorized},
        NodeCase{"every node refuses", {EACCES, EPERM}, AuthorizationStatus::Denied},
        NodeCase{"one of two opens", {EACCES, 0}, AuthorizationStatus::Authorized},
        NodeCase{"busy camera is permitted", {EBUSY}, AuthorizationStatus::Authorized},
        NodeCase{"vanished node says nothing", {ENOENT, EACCES}, AuthorizationStatus::Denied}),
    testing::caseName<NodeCase>);

} // namespace
} // namespace orvello::capture
