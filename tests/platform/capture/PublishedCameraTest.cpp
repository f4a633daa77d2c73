#include "DemoCameraProcess.h"
#include "FakeV4L2Device.h"
#include "capture/CaptureDeviceDiscovery.h"
#include "capture/CaptureDeviceInput.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureVideoDataOutput.h"
#include "capture/DeviceNodeAccess.h"
#include "capture/DeviceNotifications.h"
#include "capture/PublishedCameras.h"
#include "dispatch/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <thread>

namespace orvello::capture {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The UID our own virtual camera is published under is an upper-case UUID;
// a provider may report it in lower case. Capture reports UIDs verbatim and
// leaves the exclusion to the camera list.
constexpr const char* kOwnCameraUid = "7d3e5a1c-8b42-4f6e-9c0d-2a1b3c4d5e6f";
constexpr const char* kOtherUid = "OTHER-PROGRAM-CAMERA";

// Receives frames on the delegate queue while the test thread waits and reads, so the lock covers
// both the count and the last sample. The count runs for the whole life of the object and is not
// reset between waits.
class FrameCounter final : public CaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput&,
                                            const media::SampleBufferRef& sample) override
    {
        std::lock_guard guard(lock_);
        last_ = sample;
        ++frames_;
        changed_.notify_all();
    }

    // The count is a total since construction, not a number of further frames. Frames that arrived
    // before the call count too, so the wait returns at once if the total is already reached;
    // false means the timeout passed first.
    bool waitFor(int count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return frames_ >= count; });
    }

    int frames()
    {
        std::lock_guard guard(lock_);
        return frames_;
    }

    // Returns a copy of the reference, so the caller can inspect the sample while newer frames
    // replace the stored one. Before the first frame there is no sample to look at, so wait for a
    // frame first.
    media::SampleBufferRef last()
    {
        std::lock_guard guard(lock_);
        return last_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int frames_ = 0;
    media::SampleBufferRef last_;
};

class PublishedCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        // Skipping in SetUp keeps the test body from running, so the bodies can use the runtime
        // directory without checking it for null.
        if (!DemoCameraProcess::isAvailable(&reason)) {
            GTEST_SKIP() << reason;
        }
        runtime_ = std::make_unique<PrivateRuntimeDirectory>();
    }

    std::unique_ptr<DemoCameraProcess> startCamera(const std::string& name, const std::string& uid)
    {
        // The tests that look at pixels rely on this 320x240 size, and the wait times after a kill
        // are chosen with 30 frames per second in view.
        auto camera = std::make_unique<DemoCameraProcess>(
            runtime_->path(), std::vector<std::string>{"--name", name, "--uid", uid, "--size",
                                                       "320x240", "--fps", "30"});
        // A fatal assertion cannot be used in a function that returns a value, so a camera that
        // fails to come up marks the test as failed but is still returned, and the test carries
        // on.
        EXPECT_TRUE(camera->waitUntilReady()) << "the demo camera did not publish itself";
        return camera;
    }

    static CaptureDeviceDiscovery discovery()
    {
        // No V4L2 here: only the camera device service.
        return CaptureDeviceDiscovery({nullptr, nullptr, true});
    }

    // The cameras are locals of the test bodies and are therefore destroyed before this fixture
    // member, so the directory outlives the processes that use it.
    std::unique_ptr<PrivateRuntimeDirectory> runtime_;
};

TEST_F(PublishedCameraTest, ListsEveryPublishedCameraWithItsUidAsPublished)
{
    auto own = startCamera("Orvello Camera", kOwnCameraUid);
    auto other = startCamera("Other Program Camera", kOtherUid);

    const auto published = discovery().publishedDevices();
    ASSERT_EQ(published.size(), 2u);
    // The UIDs are gathered first and searched afterwards, so the test does not depend on the
    // order in which the two cameras are listed.
    std::vector<std::string> uids;
    for (const auto& device : published) {
        uids.push_back(device->uniqueID());
        EXPECT_EQ(device->deviceType(), CaptureDeviceType::Virtual);
    }
    // Verbatim, lower case kept: the camera list's rule compares without
    // regard to case and drops ours; another program's stays.
    EXPECT_NE(std::find(uids.begin(), uids.end(), kOwnCameraUid), uids.end());
    EXPECT_NE(std::find(uids.begin(), uids.end(), kOtherUid), uids.end());

    // The discovery session for built-in and external cameras does not see
    // them; the older enumeration does, and finds them by UID.
    EXPECT_TRUE(discovery()
                    .discoverySession(
                        {CaptureDeviceType::BuiltInWideAngleCamera, CaptureDeviceType::External},
                        MediaType::Video, CaptureDevicePosition::Unspecified)
                    .empty());
    EXPECT_EQ(discovery().devicesWithMediaType(MediaType::Video).size(), 2u);
    const auto found = discovery().deviceWithUniqueID(kOtherUid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->localizedName(), "Other Program Camera");
    // Lookup by UID is exact about letter case: the same letters in lower case find nothing.
    EXPECT_FALSE(discovery().deviceWithUniqueID("other-program-camera"));
}

TEST_F(PublishedCameraTest, ALoopbackNodeThatRepublishesACameraIsThatCamera)
{
    // /dev/video7 is the loopback node through which the provider
    // republishes its camera; /dev/video8 is somebody else's loopback camera.
    auto camera = std::make_unique<DemoCameraProcess>(
        runtime_->path(),
        std::vector<std::string>{"--name", "Other Program Camera", "--uid", kOtherUid, "--size",
                                 "320x240", "--loopback-node", "/dev/video7"});
    ASSERT_TRUE(camera->waitUntilReady());
    auto v4l2 = std::make_shared<FakeV4L2Device>();
    auto nodes = std::make_shared<FakeNodeEnumerator>();
    std::vector<V4L2NodeInfo> infos;
    for (const std::string name : {"video7", "video8"}) {
        FakeCameraSpec spec;
        spec.driver = "v4l2 loopback";
        spec.card = name == "video7" ? "Other Program Camera" : "OBS Virtual Camera";
        v4l2->addCamera("/dev/" + name, spec);
        V4L2NodeInfo info;
        info.devnode = "/dev/" + name;
        info.sysname = name;
        info.index = 0;
        // What udev said before any program wrote to them.
        info.properties = {{"ID_PATH", "platform-v4l2loopback-" + name},
                           {"ID_V4L_CAPABILITIES", ":video_output:"}};
        infos.push_back(info);
    }
    nodes->setNodes(infos);
    const CaptureDeviceDiscovery withLoopback({v4l2, nodes, true});

    const auto v4l2Devices = withLoopback.v4l2Devices();
    ASSERT_EQ(v4l2Devices.size(), 1u);
    EXPECT_EQ(v4l2Devices.front()->localizedName(), "OBS Virtual Camera");
    // The republishing node is known without asking it.
    EXPECT_EQ(v4l2->stats("/dev/video7").opens, 0);
    EXPECT_EQ(v4l2Devices.front()->deviceType(), CaptureDeviceType::External);
    // Listed once, as the published camera, in the older enumeration.
    const auto all = withLoopback.devicesWithMediaType(MediaType::Video);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->uniqueID(), kOtherUid);
}

TEST_F(PublishedCameraTest, CapturesFramesWithoutCopyingThem)
{
    auto camera = startCamera("Other Program Camera", kOtherUid);
    const auto device = discovery().deviceWithUniqueID(kOtherUid);
    ASSERT_TRUE(device);
    auto input = CaptureDeviceInput::create(device);
    ASSERT_TRUE(input.input) << input.errorDescription;

    auto queue = std::make_shared<dispatch::SerialQueue>("test.videoQueue");
    auto counter = std::make_shared<FrameCounter>();
    auto output = CaptureVideoDataOutput::create();
    // The delegate is attached before the session starts, so the counter sees frames from the
    // beginning.
    output->setSampleBufferDelegate(counter, queue);
    CaptureSession session;
    session.beginConfiguration();
    session.addInput(input.input);
    session.addOutput(output);
    session.commitConfiguration();
    session.startRunning();
    ASSERT_TRUE(session.isRunning());
    ASSERT_TRUE(counter->waitFor(5));

    const auto sample = counter->last();
    const auto& image = sample->imageBuffer();
    EXPECT_EQ(image->pixelFormat(), media::kPixelFormat32BGRA);
    EXPECT_EQ(image->width(), 320);
    EXPECT_EQ(image->height(), 240);
    // The provider's own shared memory, mapped read-only here: no copy.
    EXPECT_FALSE(image->isWritable());
    // The person is in the picture: not a flat background.
    std::set<std::uint32_t> colours;
    // Samples every eighth pixel in both directions, 30 rows of 40, so 1200 pixels in total. Rows
    // are found through bytesPerRow because a row may be longer than 320 * 4 bytes.
    for (int row = 0; row < image->height(); row += 8) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image->baseAddress() +
                                                                  row * image->bytesPerRow());
        for (int x = 0; x < image->width(); x += 8) {
            colours.insert(line[x]);
        }
    }
    EXPECT_GT(colours.size(), 100u);
    session.stopRunning();
}

TEST_F(PublishedCameraTest, AKilledCameraStopsItsFramesAndIsAnnouncedAsGone)
{
    auto camera = startCamera("Other Program Camera", kOtherUid);
    // The observer below captures these three by reference and may run on another thread. They are
    // declared before the watcher so that the watcher is destroyed first.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DeviceNotification> notifications;
    // The watcher starts after the camera is up and before it is killed, so the disappearance
    // happens while it is watching.
    DeviceNotifications watcher({nullptr, true, runtime_->providerDirectory()});
    watcher.addObserver([&](const DeviceNotification& notification) {
        std::lock_guard guard(lock);
        notifications.push_back(notification);
        changed.notify_all();
    });

    auto input = CaptureDeviceInput::create(discovery().deviceWithUniqueID(kOtherUid));
    ASSERT_TRUE(input.input) << input.errorDescription;
    auto queue = std::make_shared<dispatch::SerialQueue>("test.videoQueue");
    auto counter = std::make_shared<FrameCounter>();
    auto output = CaptureVideoDataOutput::create();
    output->setSampleBufferDelegate(counter, queue);
    CaptureSession session;
    session.addInput(input.input);
    session.addOutput(output);
    session.startRunning();
    ASSERT_TRUE(counter->waitFor(3));

    // SIGKILL: the socket stays behind, nothing is cleaned up.
    EXPECT_EQ(camera->terminate(SIGKILL), 128 + SIGKILL);
    {
        std::unique_lock guard(lock);
        // Searches the whole list rather than the last entry, since the notice may have come
        // before this wait began or may be followed by others.
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] {
            return std::any_of(notifications.begin(), notifications.end(), [](const auto& n) {
                return n.event == DeviceNotification::Event::Disconnected &&
                       n.uniqueID == kOtherUid;
            });
        }));
    }
    // Gives frames already under way time to reach the queue. The empty block then waits for the
    // work queued ahead of it, so the count read next is settled.
    std::this_thread::sleep_for(200ms);
    queue->sync([] {});
    const int framesAfterKill = counter->frames();
    std::this_thread::sleep_for(300ms);
    queue->sync([] {});
    // A live camera at 30 frames per second would have added about nine frames in these 300 ms.
    EXPECT_EQ(counter->frames(), framesAfterKill);
    // The socket file left by the kill must not be enough to have the camera listed.
    EXPECT_TRUE(discovery().publishedDevices().empty());

    // A camera coming back is announced too, and capture from it works.
    auto again = startCamera("Other Program Camera", kOtherUid);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] {
            // The list cannot be empty here, because the disconnect found above is already in it.
            return notifications.back().event == DeviceNotification::Event::Connected;
        }));
    }
    // The old input belongs to the process that died, so it is swapped for one made from a new
    // lookup. Both changes sit in one configuration block, and the session picks up the new camera
    // without another startRunning.
    session.beginConfiguration();
    session.removeInput(input.input);
    auto replacement = CaptureDeviceInput::create(discovery().deviceWithUniqueID(kOtherUid));
    ASSERT_TRUE(replacement.input) << replacement.errorDescription;
    session.addInput(replacement.input);
    session.commitConfiguration();
    // The counter kept its total, so the target is relative to it: with 10 frames at the kill,
    // this waits for 13.
    ASSERT_TRUE(counter->waitFor(framesAfterKill + 3));
    session.stopRunning();
}

TEST_F(PublishedCameraTest, TheDemoCameraEndsCleanlyOnSigterm)
{
    auto camera = startCamera("Other Program Camera", kOtherUid);
    // The path is taken and checked while the camera runs, so that its absence later shows the
    // camera removed it on the way out.
    const std::string socket = camera->socketPath();
    ASSERT_TRUE(std::filesystem::exists(socket));
    // Zero is the process's own exit code, which shows that it handled the signal. Death by the
    // signal itself would be reported as 128 plus its number, as in the SIGKILL test.
    EXPECT_EQ(camera->terminate(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_TRUE(discovery().publishedDevices().empty());
}

TEST_F(PublishedCameraTest, OpeningACameraThatIsGoneSaysSo)
{
    auto camera = startCamera("Other Program Camera", kOtherUid);
    // The device object is fetched while the camera still runs and opened after it has gone, as
    // happens when a user picks from a list that is out of date. The failure must name the camera.
    const auto device = discovery().deviceWithUniqueID(kOtherUid);
    ASSERT_TRUE(device);
    camera->terminate(SIGTERM);
    const auto input = CaptureDeviceInput::create(device);
    EXPECT_FALSE(input.input);
    EXPECT_NE(input.errorDescription.find("Other Program Camera"), std::string::npos);
}

} // namespace
} // namespace orvello::capture

namespace orvello::capture {
namespace {

// Whether published cameras prove camera access while every camera node
// refuses: only a camera the caller could capture from does.
struct PublishedAccessCase {
    // Becomes the suffix of the test's name, so it must be unique among the cases and made of
    // letters, digits or underscores.
    const char* name;
    std::vector<std::pair<std::string, std::string>> published; // name, UID
    // Loopback node of the first published camera, which opens.
    bool republishesFirstOnLoopback;
    AuthorizationStatus expected;
};

class PublishedCameraAccessTest : public PublishedCameraTest,
                                  public ::testing::WithParamInterface<PublishedAccessCase> {};

TEST_P(PublishedCameraAccessTest, OnlyCamerasWeCouldCaptureFromProveAccess)
{
    const auto& given = GetParam();
    // Holds the processes until the end of the test, so they are still publishing when the status
    // is read.
    std::vector<std::unique_ptr<DemoCameraProcess>> cameras;
    for (std::size_t index = 0; index < given.published.size(); ++index) {
        std::vector<std::string> arguments{"--name", given.published[index].first,
                                           "--uid",  given.published[index].second,
                                           "--size", "320x240"};
        if (index == 0 && given.republishesFirstOnLoopback) {
            arguments.insert(arguments.end(), {"--loopback-node", "/dev/video7"});
        }
        cameras.push_back(std::make_unique<DemoCameraProcess>(runtime_->path(), arguments));
        ASSERT_TRUE(cameras.back()->waitUntilReady()) << given.published[index].first;
    }
    auto v4l2 = std::make_shared<FakeV4L2Device>();
    auto nodes = std::make_shared<FakeNodeEnumerator>();
    FakeCameraSpec webcam;
    // The one real camera node refuses to open, so it cannot prove access. An Authorized result
    // has to come from a published camera.
    webcam.openError = EACCES;
    v4l2->addCamera("/dev/video0", webcam);
    std::vector<V4L2NodeInfo> infos(1);
    infos[0].devnode = "/dev/video0";
    infos[0].sysname = "video0";
    if (given.republishesFirstOnLoopback) {
        FakeCameraSpec loopback;
        loopback.driver = "v4l2 loopback";
        v4l2->addCamera("/dev/video7", loopback);
        V4L2NodeInfo info;
        info.devnode = "/dev/video7";
        info.sysname = "video7";
        infos.push_back(info);
    }
    nodes->setNodes(infos);

    // The second argument lists the UIDs that do not count as proof, here our own camera.
    DeviceNodeAccess access({v4l2, nodes, true}, {kOwnCameraUid});
    EXPECT_EQ(access.currentStatus(), given.expected);
}

// The first four cases stay Denied: nothing is published, or just our own camera, in either letter
// case and even when its loopback node opens. Adding a camera with a different UID beside ours is
// what turns the result to Authorized.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishedCameraAccessTest,
    ::testing::Values(
        PublishedAccessCase{"NothingPublished", {}, false, AuthorizationStatus::Denied},
        PublishedAccessCase{"OurOwnCamera",
                            {{"Orvello Camera", kOwnCameraUid}},
                            false,
                            AuthorizationStatus::Denied},
        PublishedAccessCase{"OurOwnCameraInUpperCase",
                            {{"Orvello Camera", "7D3E5A1C-8B42-4F6E-9C0D-2A1B3C4D5E6F"}},
                            false,
                            AuthorizationStatus::Denied},
        PublishedAccessCase{"OurOwnCameraOnAnOpenLoopbackNode",
                            {{"Orvello Camera", kOwnCameraUid}},
                            true,
                            AuthorizationStatus::Denied},
        PublishedAccessCase{"AnotherProgramsCamera",
                            {{"Orvello Camera", kOwnCameraUid}, {"OBS Virtual Camera", kOtherUid}},
                            false,
                            AuthorizationStatus::Authorized}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace orvello::capture
