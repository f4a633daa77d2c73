#include "DemoCameraProcess.h"
#include "FakeV4L2Device.h"
#include "NoCameraDevices.h"
#include "capture/DeviceNotifications.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "pipeline/CameraPipeline.h"
#include "shared/CommonConfig.h"

#include <QTemporaryDir>
#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace orvello;
using namespace std::chrono_literals;
using capture::testing::FakeCameraSpec;
using capture::testing::FakeNodeEnumerator;
using capture::testing::FakeV4L2Device;

namespace {

// Has to match the path externalNode("video0") builds, "/dev/" plus the sysname, so that the
// listed node leads to the fake camera added under this path.
constexpr const char* kWebcamNode = "/dev/video0";

// A permission that stays undetermined until the test answers, as a prompt
// the user has not clicked yet. It remembers the answer.
class PromptedAuthorization final : public CameraAuthorization {
public:
    explicit PromptedAuthorization(CameraAuthorizationStatus status) : status_(status) {}

    CameraAuthorizationStatus status() const override
    {
        std::lock_guard guard(lock_);
        return status_;
    }

    // Keeps the completion instead of calling it, which is what leaves the prompt open until
    // answer().
    void requestAccess(std::function<void(bool isGranted)> completion) override
    {
        std::lock_guard guard(lock_);
        ++prompts_;
        waiting_.push_back(std::move(completion));
        changed_.notify_all();
    }

    bool waitForPrompts(int count)
    {
        std::unique_lock guard(lock_);
        // prompts_ is never lowered, not even by an answer, so waiting for 2 means the second
        // prompt since the object was made. After ten seconds the wait gives false.
        return changed_.wait_for(guard, 10s, [&] { return prompts_ >= count; });
    }

    // Answers every open prompt, oldest first, on a thread of its own, as
    // the system's prompt may.
    void answer(bool isGranted)
    {
        // The completions are moved out under the lock and called after it is released, so one
        // that calls status() or requestAccess() does not deadlock. The swap also means that no
        // prompt is answered twice.
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard guard(lock_);
            // The status changes before any completion runs, so code that reads it again from a
            // completion already sees the answer.
            status_ = isGranted ? CameraAuthorizationStatus::authorized
                                : CameraAuthorizationStatus::denied;
            waiting.swap(waiting_);
        }
        // The join makes answer() return after the last completion has. Work that a completion
        // puts on the session queue may still be pending, so tests call settle() afterwards.
        std::thread([waiting = std::move(waiting), isGranted] {
            for (const auto& completion : waiting) {
                completion(isGranted);
            }
        }).join();
    }

    // Answers only the oldest open prompt, on a thread of its own.
    void answerOldest(bool isGranted)
    {
        std::function<void(bool)> oldest;
        {
            std::lock_guard guard(lock_);
            if (waiting_.empty()) {
                return;
            }
            status_ = isGranted ? CameraAuthorizationStatus::authorized
                                : CameraAuthorizationStatus::denied;
            oldest = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
        }
        std::thread([&oldest, isGranted] { oldest(isGranted); }).join();
    }

    int prompts() const
    {
        std::lock_guard guard(lock_);
        return prompts_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    CameraAuthorizationStatus status_;
    int prompts_ = 0;
    std::vector<std::function<void(bool)>> waiting_;
};

// Statuses and capture state arrive on the session queue.
class Reports final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage&, const std::optional<Rect>&, const Rect&) override {}
    void didUpdateStatus(const QString& message) override
    {
        std::lock_guard guard(lock_);
        statuses_.push_back(message.toStdString());
    }
    void didUpdateCameras(const std::vector<VideoDeviceInfo>&) override {}
    void didChangeCaptureActive(bool isActive) override
    {
        std::lock_guard guard(lock_);
        wasEverActive_ = wasEverActive_ || isActive;
        activeChanges_.push_back(isActive);
    }
    void didFailCameraSwitch(const QString& message) override
    {
        std::lock_guard guard(lock_);
        switchFailures_.push_back(message.toStdString());
    }

    std::vector<std::string> statuses()
    {
        std::lock_guard guard(lock_);
        return statuses_;
    }
    bool wasEverActive()
    {
        std::lock_guard guard(lock_);
        return wasEverActive_;
    }
    std::vector<bool> activeChanges()
    {
        std::lock_guard guard(lock_);
        return activeChanges_;
    }
    std::vector<std::string> switchFailures()
    {
        std::lock_guard guard(lock_);
        return switchFailures_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> statuses_;
    bool wasEverActive_ = false;
    std::vector<bool> activeChanges_;
    std::vector<std::string> switchFailures_;
};

// Camera nodes coming and going as udev announces them, fed by the test
// through a pipe that stands in for udev's netlink socket.
class FakeHotplug final : public capture::V4L2HotplugMonitor {
public:
    struct Feed {
        std::mutex lock;
        std::vector<capture::DeviceNotification> events;
        int pipe[2] = {-1, -1};

        Feed() { EXPECT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0); }
        ~Feed()
        {
            ::close(pipe[0]);
            ::close(pipe[1]);
        }
        void push(capture::DeviceNotification::Event event, const QString& uniqueID)
        {
            {
                std::lock_guard guard(lock);
                events.push_back({event, uniqueID.toStdString()});
            }
            EXPECT_EQ(::write(pipe[1], "e", 1), 1);
        }
    };

    explicit FakeHotplug(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    int fileDescriptor() const override { return feed_->pipe[0]; }
    std::vector<capture::DeviceNotification> readEvents() override
    {
        char drain[16];
        while (::read(feed_->pipe[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard guard(feed_->lock);
        return std::exchange(feed_->events, {});
    }

private:
    std::shared_ptr<Feed> feed_;
};

// Describes a USB webcam node. Vendor and model are the same for all nodes made here, so two
// cameras differ by sysname and by the port within ID_PATH: port "2" gives
// "pci-0000:00:14.0-usb-0:2:1.0".
capture::V4L2NodeInfo externalNode(const std::string& sysname, const std::string& usbPort = "2")
{
    capture::V4L2NodeInfo info;
    info.devnode = "/dev/" + sysname;
    info.sysname = sysname;
    info.portRemovable = "removable";
    info.properties = {{"ID_BUS", "usb"},
                       {"ID_VENDOR_ID", "046d"},
                       {"ID_MODEL_ID", "0825"},
                       {"ID_PATH", "pci-0000:00:14.0-usb-0:" + usbPort + ":1.0"},
                       {"ID_V4L_CAPABILITIES", ":capture:"}};
    return info;
}

FakeCameraSpec webcam()
{
    FakeCameraSpec spec;
    spec.card = "HD Webcam C270";
    spec.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240, {{1, 30}}}}}};
    // YUYV takes two bytes per pixel, so one frame is 320 * 240 * 2 = 153600 bytes.
    spec.frames = {std::vector<std::uint8_t>(320 * 240 * 2, 0x80)};
    return spec;
}

// A pipeline on one fake USB webcam, a permission the test controls and no
// virtual camera to send to.
class CaptureControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.isValid());
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        v4l2_->addCamera(kWebcamNode, webcam());
        nodes_->setNodes({externalNode("video0")});
    }

    void TearDown() override
    {
        // The pipeline is null when a test never made one or has already released it. Otherwise
        // capture is stopped and the queue drained before the fixture lets go of it.
        if (pipeline_) {
            pipeline_->stopCapture();
            settle();
            pipeline_.reset();
        }
    }

    void makePipeline(CameraAuthorizationStatus status, bool includesPublishedCameras = false)
    {
        authorization_ = std::make_shared<PromptedAuthorization>(status);
        discovery_ = std::make_unique<capture::CaptureDeviceDiscovery>(
            capture::CaptureDeviceDiscovery::Sources{v4l2_, nodes_, includesPublishedCameras});
        CameraPipeline::Environment environment;
        environment.cameraDevices = std::make_shared<orvello::testing::NoCameraDevices>();
        environment.modelDirectory = runtime_.filePath(QStringLiteral("no-models")).toStdString();
        environment.discovery = discovery_.get();
        environment.authorization = authorization_;
        if (hotplug_) {
            environment.makeDeviceNotifications = [feed = hotplug_, runtime = runtime_.path()] {
                capture::DeviceNotifications::Options options;
                options.hotplug = std::make_unique<FakeHotplug>(feed);
                options.watchesPublishedCameras = false;
                options.providerDirectory = runtime.toStdString();
                return std::make_unique<capture::DeviceNotifications>(std::move(options));
            };
        }
        pipeline_ = CameraPipeline::create(std::move(environment));
        pipeline_->setDelegate(reports_);
    }

    // Everything queued on the session queue so far has run.
    void settle()
    {
        // The empty block gets its turn after the blocks already queued, and sync() waits for it.
        // Work queued later is not covered.
        pipeline_->sessionQueueForTesting().sync([] {});
    }

    // The capture state, read on the session queue that owns it.
    CaptureControl::State captureState()
    {
        CaptureControl::State state{};
        pipeline_->sessionQueueForTesting().sync(
            [&] { state = pipeline_->captureStateForTesting(); });
        return state;
    }

    bool hasStatus(const std::string& text)
    {
        const auto statuses = reports_->statuses();
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }

    QTemporaryDir runtime_;
    std::shared_ptr<FakeV4L2Device> v4l2_ = std::make_shared<FakeV4L2Device>();
    std::shared_ptr<FakeNodeEnumerator> nodes_ = std::make_shared<FakeNodeEnumerator>();
    std::unique_ptr<capture::CaptureDeviceDiscovery> discovery_;
    std::shared_ptr<PromptedAuthorization> authorization_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    // Set before makePipeline(): the pipeline follows these notifications.
    std::shared_ptr<FakeHotplug::Feed> hotplug_;
    std::shared_ptr<CameraPipeline> pipeline_;
};

struct PermissionCase {
    // Also used as the suffix of the test's name, which GoogleTest does not allow to contain
    // spaces or punctuation.
    const char* name;
    CameraAuthorizationStatus status;
    std::optional<bool> answer; // what the prompt answers, when there is one
    const char* lastStatus;
    // Whether the camera ends up running; the test derives the stream count, the activity and the
    // final state from it.
    bool runs;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the case.
void PrintTo(const PermissionCase& given, std::ostream* out)
{
    *out << given.name;
}

class PermissionTest : public CaptureControlTest,
                       public ::testing::WithParamInterface<PermissionCase> {};

} // namespace

TEST_P(PermissionTest, StartsOnlyWithConsent)
{
    const auto& given = GetParam();
    makePipeline(given.status);
    pipeline_->startCapture();
    // Tests whether there is an answer, not what it is: a refusal holds false but still takes this
    // branch and counts as one prompt below.
    if (given.answer) {
        ASSERT_TRUE(authorization_->waitForPrompts(1));
        // The prompt is seen as soon as requestAccess() is called. Draining the queue makes sure
        // that the start which asked has also finished before its state is checked.
        settle();
        EXPECT_TRUE(reports_->statuses().empty()) << "nothing is reported while the prompt is open";
        EXPECT_EQ(captureState(), CaptureControl::State::awaitingPermission);
        authorization_->answer(*given.answer);
    }
    settle();

    // A permission that is already settled, for or against, must not lead to a prompt.
    EXPECT_EQ(authorization_->prompts(), given.answer ? 1 : 0);
    ASSERT_FALSE(reports_->statuses().empty());
    EXPECT_EQ(reports_->statuses().back(), given.lastStatus);
    EXPECT_EQ(reports_->wasEverActive(), given.runs);
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOns, given.runs ? 1 : 0);
    EXPECT_EQ(captureState(),
              given.runs ? CaptureControl::State::running : CaptureControl::State::idle);
}

// UndeterminedThenRefused, for example, expects one prompt, no stream start, the idle state and
// the short denial text. A permission denied or restricted beforehand gives the longer text that
// tells the user what to change.
INSTANTIATE_TEST_SUITE_P(
    EveryState, PermissionTest,
    ::testing::Values(
        PermissionCase{"Authorized", CameraAuthorizationStatus::authorized, std::nullopt,
                       "Camera running", true},
        PermissionCase{"UndeterminedThenGranted", CameraAuthorizationStatus::notDetermined, true,
                       "Camera running", true},
        PermissionCase{"UndeterminedThenRefused", CameraAuthorizationStatus::notDetermined, false,
                       "Camera access was denied.", false},
        PermissionCase{"Denied", CameraAuthorizationStatus::denied, std::nullopt,
                       "Camera access is not available. Please add your user to the video group or "
                       "allow it in your desktop's privacy settings.",
                       false},
        PermissionCase{"Restricted", CameraAuthorizationStatus::restricted, std::nullopt,
                       "Camera access is not available. Please add your user to the video group or "
                       "allow it in your desktop's privacy settings.",
                       false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CaptureControlTest, AStopWhileThePromptIsOpenWinsOverTheConsent)
{
    makePipeline(CameraAuthorizationStatus::notDetermined);
    pipeline_->startCapture();
    ASSERT_TRUE(authorization_->waitForPrompts(1));
    pipeline_->stopCapture();
    // Makes sure the stop has been handled before the consent arrives, which is the order under
    // test.
    settle();
    authorization_->answer(true);
    settle();

    // The whole list is compared, so the late consent must not have added any status.
    EXPECT_EQ(reports_->statuses(), std::vector<std::string>{"Camera stopped"});
    EXPECT_FALSE(reports_->wasEverActive());
    // Not even opened, which is stricter than not streaming.
    EXPECT_EQ(v4l2_->stats(kWebcamNode).opens, 0);
    EXPECT_EQ(captureState(), CaptureControl::State::idle);

    // The pipeline is idle, not stuck: with the permission now given, the
    // next start runs the camera without asking.
    pipeline_->startCapture();
    settle();
    EXPECT_EQ(reports_->statuses().back(), "Camera running");
    // Still one: answer(true) left the status authorized, so the second start had no need to ask.
    EXPECT_EQ(authorization_->prompts(), 1);
}

TEST_F(CaptureControlTest, AnAnswerToAPromptOpenedBeforeAStopIsIgnoredEvenAfterANewStart)
{
    makePipeline(CameraAuthorizationStatus::notDetermined);
    pipeline_->startCapture();
    ASSERT_TRUE(authorization_->waitForPrompts(1));
    pipeline_->stopCapture();
    pipeline_->startCapture();
    ASSERT_TRUE(authorization_->waitForPrompts(2));
    // The first prompt, asked for the start that was stopped, answers while
    // the second is still open: the camera waits for the second.
    authorization_->answerOldest(true);
    settle();
    const auto early = reports_->statuses();
    EXPECT_EQ(std::count(early.begin(), early.end(), "Camera running"), 0);
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOns, 0);

    authorization_->answerOldest(true);
    settle();
    const auto statuses = reports_->statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Camera running"), 1);
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOns, 1);
}

TEST_F(CaptureControlTest, StartsWhileThePromptIsOpenAskOnce)
{
    makePipeline(CameraAuthorizationStatus::notDetermined);
    pipeline_->startCapture();
    pipeline_->startCapture();
    ASSERT_TRUE(authorization_->waitForPrompts(1));
    pipeline_->startCapture();
    // Lets the third start be handled before the count is read; without this, a count of 1 could
    // merely be early.
    settle();
    EXPECT_EQ(authorization_->prompts(), 1);

    authorization_->answer(true);
    settle();
    EXPECT_EQ(reports_->statuses(), std::vector<std::string>{"Camera running"});
}

TEST_F(CaptureControlTest, TheCameraListLeavesOutOurOwnCameraInAnyCaseAndListsEachCameraOnce)
{
    std::string reason;
    if (!capture::testing::DemoCameraProcess::isAvailable(&reason)) {
        GTEST_SKIP() << reason;
    }
    // Declared before the processes, so the directory they publish in outlives them.
    const capture::testing::PrivateRuntimeDirectory runtime;
    const std::string ownUid = CommonConfig::deviceUUID().toString();
    // The same UID in lower case, so that a camera is recognised as our own whatever the case of
    // its letters.
    const std::string ownUidLowerCase = QString::fromStdString(ownUid).toLower().toStdString();
    std::vector<std::unique_ptr<capture::testing::DemoCameraProcess>> published;
    for (const auto& [name, uid] : std::vector<std::pair<std::string, std::string>>{
             {"Orvello Camera", ownUid},
             {"Orvello Camera (lower case)", ownUidLowerCase},
             {"OBS Virtual Camera", "OBS-0001"}}) {
        published.push_back(std::make_unique<capture::testing::DemoCameraProcess>(
            runtime.path(),
            std::vector<std::string>{"--name", name, "--uid", uid, "--size", "320x240"}));
        // Waited for within the loop, so all the cameras are published before the pipeline lists
        // any.
        ASSERT_TRUE(published.back()->waitUntilReady()) << name << " was not published";
    }
    makePipeline(CameraAuthorizationStatus::authorized, true);

    // The webcam is in the discovery session and in the older enumeration
    // alike; the published cameras only in the latter.
    const auto cameras = pipeline_->discoverCameras();
    std::vector<std::string> names;
    for (const auto& camera : cameras) {
        names.push_back(camera.name.toStdString());
    }
    // The webcam is found both ways but listed once, both cameras with our UID are left out, and
    // the camera of another program stays. The comparison fixes the order too.
    EXPECT_EQ(names, (std::vector<std::string>{"HD Webcam C270", "OBS Virtual Camera"}));
}

namespace {

constexpr const char* kSecondNode = "/dev/video2";

// A switch to a second camera while the first one streams.
struct SwitchCase {
    const char* name;
    FakeCameraSpec second;
    bool isSwitched;
    // The second camera's name as the list shows it: a node that refuses to
    // open is named after itself.
    const char* secondName = "Second Camera";
};

void PrintTo(const SwitchCase& given, std::ostream* out)
{
    *out << given.name;
}

// The change is applied last, so a case can override anything set here, including what comes from
// webcam(). The bus info ends in port 3, like the "3" the tests pass to externalNode() for this
// node.
FakeCameraSpec secondCamera(const std::function<void(FakeCameraSpec&)>& change)
{
    FakeCameraSpec spec = webcam();
    spec.card = "Second Camera";
    spec.busInfo = "usb-0000:00:14.0-3";
    change(spec);
    return spec;
}

class CameraSwitchTest : public CaptureControlTest,
                         public ::testing::WithParamInterface<SwitchCase> {
protected:
    bool isStreaming(const char* node) const
    {
        const auto stats = v4l2_->stats(node);
        return stats.streamOns == stats.streamOffs + 1;
    }

    // Frames keep coming from the node. The previews they make are taken
    // off the main queue meanwhile, so their buffers return to the pool.
    bool delivers(const char* node) const
    {
        const auto before = v4l2_->stats(node).dequeued;
        // Needs at least three more buffers than before: from 10, it waits for 13. Frames dequeued
        // before the call prove nothing about the present.
        return dispatch::RunLoop::runUntil([&] { return v4l2_->stats(node).dequeued > before + 2; },
                                           5s);
    }
};

} // namespace

TEST_P(CameraSwitchTest, AFailedSwitchKeepsThePreviousCameraStreaming)
{
    const auto& given = GetParam();
    v4l2_->addCamera(kSecondNode, given.second);
    nodes_->setNodes({externalNode("video0"), externalNode("video2", "3")});
    makePipeline(CameraAuthorizationStatus::authorized);
    const auto cameras = pipeline_->discoverCameras();
    ASSERT_EQ(cameras.size(), 2u);
    const bool isFirstListed = cameras[0].name == QStringLiteral("HD Webcam C270");
    const QString firstID = cameras[isFirstListed ? 0 : 1].id;
    const QString secondID = cameras[isFirstListed ? 1 : 0].id;
    pipeline_->selectCamera(firstID);
    pipeline_->startCapture();
    settle();
    ASSERT_EQ(reports_->statuses().back(), "Camera running");
    ASSERT_TRUE(isStreaming(kWebcamNode));

    pipeline_->selectCamera(secondID);
    settle();

    const auto statuses = reports_->statuses();
    EXPECT_EQ(reports_->activeChanges(), std::vector<bool>{true}) << "capture never stopped";
    if (given.isSwitched) {
        EXPECT_EQ(statuses.back(), "Camera switched to Second Camera");
        EXPECT_TRUE(isStreaming(kSecondNode));
        EXPECT_FALSE(isStreaming(kWebcamNode));
        EXPECT_TRUE(delivers(kSecondNode));
        EXPECT_EQ(pipeline_->selectedDeviceID(), secondID);
        EXPECT_TRUE(reports_->switchFailures().empty());
    } else {
        // The failure is reported as such, not as a status of the capture,
        // which goes on.
        EXPECT_EQ(reports_->switchFailures(),
                  std::vector<std::string>{std::string("Could not switch to ") + given.secondName});
        EXPECT_EQ(statuses.back(), "Camera running");
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                             std::string("Camera switched to ") + given.secondName),
                  0);
        EXPECT_FALSE(isStreaming(kSecondNode));
        EXPECT_TRUE(isStreaming(kWebcamNode));
        EXPECT_TRUE(delivers(kWebcamNode)) << "the previous camera delivers frames again";
        // The next start opens the camera that works.
        EXPECT_EQ(pipeline_->selectedDeviceID(), firstID);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SecondCameras, CameraSwitchTest,
    ::testing::Values(SwitchCase{"Usable", secondCamera([](FakeCameraSpec&) {}), true},
                      SwitchCase{"BusyInAnotherProgram",
                                 secondCamera([](FakeCameraSpec& spec) { spec.isBusy = true; }),
                                 false},
                      SwitchCase{"CompressedOnly", secondCamera([](FakeCameraSpec& spec) {
                                     spec.formats = {{V4L2_PIX_FMT_H264, {{320, 240, {{1, 30}}}}}};
                                     spec.frames = {std::vector<std::uint8_t>(320 * 240, 0x80)};
                                 }),
                                 false},
                      SwitchCase{"RefusesToOpen", secondCamera([](FakeCameraSpec& spec) {
                                     spec.openError = EACCES;
                                 }),
                                 false, "video2"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

// Two webcams; which one streams.
class CameraChoiceTest : public CaptureControlTest {
protected:
    void SetUp() override
    {
        // Runs first, since it lists just the first webcam; the node list set below then names
        // both.
        CaptureControlTest::SetUp();
        v4l2_->addCamera(kSecondNode, secondCamera([](FakeCameraSpec&) {}));
        nodes_->setNodes({externalNode("video0"), externalNode("video2", "3")});
    }

    bool isStreaming(const char* node) const
    {
        const auto stats = v4l2_->stats(node);
        return stats.streamOns == stats.streamOffs + 1;
    }

    // Looks a camera up by its listed name and needs makePipeline() to have run. An unknown name
    // records a failure and gives a null string, but does not end the test.
    QString idOf(const char* name)
    {
        for (const auto& camera : pipeline_->discoverCameras()) {
            if (camera.name == QString::fromLatin1(name)) {
                return camera.id;
            }
        }
        ADD_FAILURE() << "no camera " << name;
        return {};
    }
};

} // namespace

TEST_F(CameraChoiceTest, ACameraPickedWhileCaptureIsOffOpensAtTheNextStart)
{
    makePipeline(CameraAuthorizationStatus::authorized);
    const QString second = idOf("Second Camera");
    pipeline_->selectCamera(second);
    settle();
    // Only remembered: no camera streams and nothing is reported.
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOns, 0);
    EXPECT_EQ(v4l2_->stats(kSecondNode).streamOns, 0);
    EXPECT_TRUE(reports_->statuses().empty());
    // The choice already shows before any start has opened the camera.
    EXPECT_EQ(pipeline_->selectedDeviceID(), second);

    pipeline_->startCapture();
    settle();
    EXPECT_EQ(reports_->statuses().back(), "Camera running");
    EXPECT_TRUE(isStreaming(kSecondNode));
    // The first webcam must not have streamed even briefly on the way to the second.
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOns, 0);
}

namespace {

// The camera in use goes away while the second one stays listed, and comes
// back.
struct LostCameraCase {
    const char* name;
    // Udev's remove and add events reach the pipeline; otherwise only the
    // camera watch's own looks do.
    bool followsHotplug;
    // The gone camera's node is still listed while it is away (udev has
    // not caught up): only its ended stream tells.
    bool staysListed;
    // Where it comes back: a USB camera plugged in again often gets a new
    // node; its unique identifier is the same.
    const char* returnNode;
};

void PrintTo(const LostCameraCase& given, std::ostream* out)
{
    *out << given.name;
}

class LostCameraTest : public CameraChoiceTest,
                       public ::testing::WithParamInterface<LostCameraCase> {
protected:
    // Waits on the main queue, where the camera lists go, for what another
    // thread brings about.
    static bool eventually(const std::function<bool()>& predicate)
    {
        return dispatch::RunLoop::runUntil(predicate, 10s);
    }

    std::string selected() const
    {
        return pipeline_->selectedDeviceID().value_or(QString()).toStdString();
    }
};

} // namespace

TEST_P(LostCameraTest, OnlyTheCameraInUseIsOpenedAgainWhenItIsBack)
{
    const auto& given = GetParam();
    if (given.followsHotplug) {
        hotplug_ = std::make_shared<FakeHotplug::Feed>();
    }
    makePipeline(CameraAuthorizationStatus::authorized);
    const QString webcamID = idOf("HD Webcam C270");
    pipeline_->selectCamera(webcamID);
    pipeline_->startCapture();
    settle();
    ASSERT_EQ(reports_->statuses().back(), "Camera running");
    ASSERT_TRUE(eventually([&] { return v4l2_->stats(kWebcamNode).dequeued > 2; }));

    // Unplugged while the call runs.
    v4l2_->unplug(kWebcamNode);
    if (!given.staysListed) {
        nodes_->setNodes({externalNode("video2", "3")});
    }
    if (hotplug_) {
        hotplug_->push(capture::DeviceNotification::Event::Disconnected, webcamID);
    }
    // The capture is reported inactive, then the status says why: both
    // come from the session queue, one after the other.
    ASSERT_TRUE(eventually([&] {
        return reports_->activeChanges() == std::vector<bool>{true, false} &&
               reports_->statuses().back() == "No usable camera available.";
    })) << "the capture is reported inactive, with \"No usable camera available.\"";
    // Nothing holds the gone camera's node.
    EXPECT_TRUE(eventually([&] {
        const auto stats = v4l2_->stats(kWebcamNode);
        return stats.closes == stats.opens;
    })) << v4l2_->stats(kWebcamNode).opens
        << " opened, " << v4l2_->stats(kWebcamNode).closes << " closed";

    // Long enough for the watch to have looked several times and to have
    // tried to open a camera again: the other camera is never taken, and the
    // user's choice stands.
    dispatch::RunLoop::runFor(1500ms);
    EXPECT_EQ(v4l2_->stats(kSecondNode).streamOns, 0) << "the other camera was opened";
    EXPECT_EQ(selected(), webcamID.toStdString());
    EXPECT_EQ(captureState(), CaptureControl::State::cameraLost);
    EXPECT_EQ(reports_->statuses().back(), "No usable camera available.");

    // Plugged in again.
    v4l2_->addCamera(given.returnNode, webcam());
    const std::string returnName = std::string(given.returnNode).substr(5);
    nodes_->setNodes({externalNode("video2", "3"), externalNode(returnName)});
    ASSERT_EQ(idOf("HD Webcam C270").toStdString(), webcamID.toStdString())
        << "the same camera, whatever its node";
    if (hotplug_) {
        hotplug_->push(capture::DeviceNotification::Event::Connected, webcamID);
    }
    ASSERT_TRUE(eventually([&] { return v4l2_->stats(given.returnNode).dequeued > 2; }))
        << "the camera streams again";
    // The state changes before the reports that follow it are made.
    ASSERT_TRUE(eventually([&] {
        return captureState() == CaptureControl::State::running &&
               reports_->statuses().size() >= 3 && reports_->activeChanges().size() >= 3;
    }));
    EXPECT_EQ(reports_->statuses(),
              (std::vector<std::string>{"Camera running", "No usable camera available.",
                                        "Camera running"}));
    EXPECT_EQ(reports_->activeChanges(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(selected(), webcamID.toStdString());
    EXPECT_EQ(v4l2_->stats(kSecondNode).streamOns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Unplugs, LostCameraTest,
    ::testing::Values(LostCameraCase{"BackAtANewNode", false, false, "/dev/video4"},
                      LostCameraCase{"BackAtANewNodeAnnounced", true, false, "/dev/video4"},
                      LostCameraCase{"ListedWhileAwayBackAtItsNode", false, true, kWebcamNode}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Opening another camera is the user's decision: picked while the camera in
// use is away, it streams, and the camera that comes back later is left
// alone.
TEST_F(CameraChoiceTest, ACameraPickedWhileTheCameraInUseIsAwayStreamsInstead)
{
    makePipeline(CameraAuthorizationStatus::authorized);
    const QString webcamID = idOf("HD Webcam C270");
    const QString secondID = idOf("Second Camera");
    pipeline_->selectCamera(webcamID);
    pipeline_->startCapture();
    settle();
    ASSERT_EQ(reports_->statuses().back(), "Camera running");
    v4l2_->unplug(kWebcamNode);
    nodes_->setNodes({externalNode("video2", "3")});
    ASSERT_TRUE(dispatch::RunLoop::runUntil(
        [&] { return captureState() == CaptureControl::State::cameraLost; }, 10s));

    pipeline_->selectCamera(secondID);
    settle();
    EXPECT_TRUE(isStreaming(kSecondNode));
    ASSERT_TRUE(dispatch::RunLoop::runUntil(
        [&] { return captureState() == CaptureControl::State::running; }, 10s));
    EXPECT_EQ(reports_->statuses(),
              (std::vector<std::string>{"Camera running", "No usable camera available.",
                                        "Camera switched to Second Camera", "Camera running"}));
    EXPECT_EQ(reports_->activeChanges(), (std::vector<bool>{true, false, true}));

    v4l2_->addCamera("/dev/video4", webcam());
    nodes_->setNodes({externalNode("video2", "3"), externalNode("video4")});
    dispatch::RunLoop::runFor(1500ms);
    EXPECT_EQ(v4l2_->stats("/dev/video4").streamOns, 0);
    EXPECT_TRUE(isStreaming(kSecondNode));
    EXPECT_EQ(pipeline_->selectedDeviceID().value_or(QString()).toStdString(),
              secondID.toStdString());
}

TEST_F(CaptureControlTest, ACameraThatOpensButCannotStreamCouldNotStart)
{
    // The only camera is held by another program: the session is
    // configured, but does not run.
    FakeCameraSpec busy = webcam();
    busy.isBusy = true;
    // Put under the node that SetUp() already filled, so the busy camera takes the place of the
    // free one.
    v4l2_->addCamera(kWebcamNode, busy);
    makePipeline(CameraAuthorizationStatus::authorized);
    pipeline_->startCapture();
    settle();
    EXPECT_EQ(reports_->statuses().back(), "Could not start the camera.");
    EXPECT_EQ(captureState(), CaptureControl::State::idle);
    EXPECT_FALSE(reports_->wasEverActive());
    // Has to be an assertion that ends the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(reports_->activeChanges().empty());
    // The failed start reports inactive even though capture was never reported active.
    EXPECT_FALSE(reports_->activeChanges().back());

    // The start is over, not stuck: once the camera is free, the next start
    // runs it.
    v4l2_->addCamera(kWebcamNode, webcam());
    pipeline_->startCapture();
    settle();
    EXPECT_EQ(reports_->statuses().back(), "Camera running");
}

// When the application ends, the model stops the camera and waits for the
// pipeline: when the wait returns the camera is off, the stop has been
// reported and no queue of the pipeline still holds it, so the process never
// exits under a frame in progress.
TEST_F(CaptureControlTest, FinishingBeforeExitLeavesTheCameraStoppedAndThePipelineIdle)
{
    makePipeline(CameraAuthorizationStatus::authorized);
    pipeline_->startCapture();
    settle();
    ASSERT_TRUE(hasStatus("Camera running"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for some frames, so that the stop meets a camera in full flow. Reaching the deadline
    // just ends the wait and is not a failure by itself.
    while (v4l2_->stats(kWebcamNode).dequeued < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }

    pipeline_->stopCapture();
    // There is no settle() between this and the checks: the call itself has to do the waiting.
    pipeline_->finishBeforeExit();
    EXPECT_TRUE(hasStatus("Camera stopped"));
    EXPECT_EQ(v4l2_->stats(kWebcamNode).streamOffs, 1);
    // The fixture's pointer is the last owner, so no queued block still holds the pipeline and the
    // reset below is what destroys it.
    EXPECT_EQ(pipeline_.use_count(), 1);
    pipeline_.reset(); // destroyed here, on the test's thread
}
