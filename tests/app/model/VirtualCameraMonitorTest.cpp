/*
 * Checks how a VirtualCameraMonitor polls the virtual camera's consumer-active value and hands the
 * resulting demand to a handler on the main thread. One group of tests feeds the monitor from an
 * in-memory device service, whose value a test can change and whose reads it can hold half way.
 * The other publishes a small camera through the real provider service in a private runtime
 * directory and lets a monitor made without a connector find it. Results are delivered while the
 * test runs the main queue through dispatch::RunLoop, so a test that merely sleeps leaves posted
 * results waiting.
 */
#include "model/VirtualCameraMonitor.h"

#include "cmio/StringRef.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/Provider.h"
#include "cmio/provider/ProviderSource.h"
#include "dispatch/MainQueue.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace orvello {
namespace {

using namespace std::chrono_literals;

// Stands in for the camera device service with one virtual camera whose
// consumer-active value the test sets. A read can be held at a gate, to
// have a poll under way at a chosen moment.
class GatedDevices final : public cmio::HardwareCalls {
public:
    void setValue(std::string value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void closeGate()
    {
        std::lock_guard lock(mutex_);
        isGateOpen_ = false;
    }
    // The condition variable serves both the test's wait for a held read and the reads waiting at
    // the gate, so all waiters are woken and each checks its own condition again.
    void openGate()
    {
        {
            std::lock_guard lock(mutex_);
            isGateOpen_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a read is held at the gate.
    bool waitForHeldRead()
    {
        std::unique_lock lock(mutex_);
        // Gives false after five seconds, so a poll that never comes fails the test instead of
        // hanging it. With the gate open a read raises and lowers heldReads_ without letting go of
        // the mutex, so a count above zero seen here belongs to a read that found the gate closed.
        return changed_.wait_for(lock, 5s, [this] { return heldReads_ > 0; });
    }
    // Counts reads of the value, not of the UID. A read is counted before it reaches the gate, so
    // a held one is already included.
    int reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    bool objectHasProperty(cmio::ObjectID object, const cmio::PropertyAddress&) override
    {
        return object == 7;
    }
    cmio::Status objectGetPropertyDataSize(cmio::ObjectID object, const cmio::PropertyAddress&,
                                           std::uint32_t, const void*,
                                           std::uint32_t* dataSize) override
    {
        // The size asked of the system object is that of one ObjectID, which makes the device list
        // exactly one entry long.
        if (object != cmio::kSystemObject) {
            return cmio::kStatusUnknownProperty;
        }
        *dataSize = sizeof(cmio::ObjectID);
        return cmio::kStatusOk;
    }
    cmio::Status objectGetPropertyData(cmio::ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t, const void*, std::uint32_t dataSize,
                                       std::uint32_t* dataUsed, void* data) override
    {
        // Whatever property is asked of the system object, the answer is the list holding device
        // 7; the address is not looked at.
        if (object == cmio::kSystemObject && dataSize >= sizeof(cmio::ObjectID)) {
            *static_cast<cmio::ObjectID*>(data) = 7;
            *dataUsed = sizeof(cmio::ObjectID);
            return cmio::kStatusOk;
        }
        // The size is checked before a StringRef is written through data, so a buffer that is too
        // small is refused and left untouched.
        if (object != 7 || dataSize < sizeof(cmio::StringRef)) {
            return cmio::kStatusUnknownProperty;
        }
        std::string text;
        // The UID is answered without the gate, so the monitor can identify the camera while value
        // reads are held. Any other selector is treated as the consumer-active value.
        if (address.selector == cmio::kDevicePropertyDeviceUID) {
            text = CommonConfig::deviceUUID().toString();
        } else {
            std::unique_lock lock(mutex_);
            ++reads_;
            ++heldReads_;
            changed_.notify_all();
            // Waiting releases the mutex, so setValue() and openGate() can run while the read is
            // held. The value is taken after the gate: a read that began at "0" returns "1" if the
            // test set "1" before opening.
            changed_.wait(lock, [this] { return isGateOpen_; });
            --heldReads_;
            text = value_;
        }
        *static_cast<cmio::StringRef*>(data) = cmio::stringCreate(text);
        *dataUsed = sizeof(cmio::StringRef);
        return cmio::kStatusOk;
    }
    cmio::Status streamCopyBufferQueue(cmio::ObjectID, void (*)(cmio::ObjectID, void*, void*),
                                       void*, media::SimpleQueueRef*) override
    {
        return cmio::kStatusUnspecifiedError;
    }
    cmio::Status deviceStartStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusUnspecifiedError;
    }
    cmio::Status deviceStopStream(cmio::ObjectID, cmio::ObjectID) override
    {
        return cmio::kStatusOk;
    }

private:
    // Guards all the fields below. It is mutable so that the const reads() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string value_ = "0";
    bool isGateOpen_ = true;
    int reads_ = 0;
    int heldReads_ = 0;
};

// Collects the results delivered to a handler, on the main thread.
struct Results {
    std::vector<VirtualCameraDemand> values;
    bool wasOffMainThread = false;

    // The handler keeps a pointer to this object, so the Results must stay in place for as long as
    // the monitor may still deliver.
    VirtualCameraMonitor::ChangeHandler handler(std::thread::id mainThread)
    {
        return [this, mainThread](VirtualCameraDemand demand) {
            // Once set, the flag stays set, so a single delivery on a wrong thread is not hidden
            // by later correct ones.
            wasOffMainThread = wasOffMainThread || std::this_thread::get_id() != mainThread;
            values.push_back(demand);
        };
    }
};

// Runs the main queue until at least count results are in. More may have arrived by then, so
// callers should not rely on an exact number.
bool runUntilCount(const Results& results, std::size_t count,
                   std::chrono::milliseconds timeout = 5s)
{
    return dispatch::RunLoop::runUntil([&] { return results.values.size() >= count; }, timeout);
}

class VirtualCameraMonitorTest : public ::testing::Test {
protected:
    // Declared before monitor_, whose initialiser passes it on; the order of these members
    // matters.
    std::shared_ptr<GatedDevices> devices_ = std::make_shared<GatedDevices>();
    std::shared_ptr<VirtualCameraMonitor> monitor_ =
        VirtualCameraMonitor::create(std::make_shared<ExtensionSinkConnector>(devices_));
    const std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(VirtualCameraMonitorTest, ResultsArriveOnTheMainThread)
{
    // Set before start(), because the first poll begins at once and could otherwise still read
    // "0".
    devices_->setValue("1");
    Results results;

    monitor_->start(results.handler(mainThread_));

    ASSERT_TRUE(runUntilCount(results, 1));
    EXPECT_EQ(results.values[0], VirtualCameraDemand::streaming);
    EXPECT_FALSE(results.wasOffMainThread);
    monitor_->stop();
}

TEST_F(VirtualCameraMonitorTest, PollsAtOnceAndThenEveryTickChangedOrNot)
{
    Results results;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const auto started = std::chrono::steady_clock::now();
    // A handler of its own, to record the arrival times. Both vectors grow together, so
    // arrivals[i] belongs to values[i].
    monitor_->start([&](VirtualCameraDemand demand) {
        arrivals.push_back(std::chrono::steady_clock::now());
        results.values.push_back(demand);
    });

    ASSERT_TRUE(runUntilCount(results, 3, 10s));
    monitor_->stop();
    // The value stays "0" throughout, so three idle results show that an unchanged value is
    // delivered again on later ticks.
    EXPECT_EQ(results.values[0], VirtualCameraDemand::idle);
    EXPECT_EQ(results.values[1], VirtualCameraDemand::idle);
    EXPECT_EQ(results.values[2], VirtualCameraDemand::idle);
    // The first poll does not wait for a period: it comes well before the
    // gap between two ticks (a first tick after one period would not).
    EXPECT_LT(arrivals[0] - started, arrivals[1] - arrivals[0]);
}

TEST_F(VirtualCameraMonitorTest, ASecondStartChangesNothing)
{
    Results first;
    Results second;
    monitor_->start(first.handler(mainThread_));
    monitor_->start(second.handler(mainThread_));

    // Waiting for two results gives the second handler a later tick, too, in which it would have
    // shown up.
    ASSERT_TRUE(runUntilCount(first, 2, 10s));
    monitor_->stop();
    EXPECT_TRUE(second.values.empty());
}

TEST_F(VirtualCameraMonitorTest, APollUnderWayAtStopIsNotDelivered)
{
    Results old;
    Results fresh;
    // Closed before start(), so that the very first poll is the one caught.
    devices_->closeGate();
    monitor_->start(old.handler(mainThread_));
    ASSERT_TRUE(devices_->waitForHeldRead());

    // stop() must not wait for the held poll; start() begins a new generation.
    monitor_->stop();
    monitor_->start(fresh.handler(mainThread_));
    // Set while the gate is still closed, so the held read and the later ones all return "1" and
    // no idle result can be expected.
    devices_->setValue("1");
    devices_->openGate();

    ASSERT_TRUE(runUntilCount(fresh, 1));
    // Keeps the main queue running a little longer, to give a stale result the time to reach the
    // old handler.
    dispatch::RunLoop::runFor(100ms);
    EXPECT_TRUE(old.values.empty()) << "the old generation's result is dropped";
    for (const auto value : fresh.values) {
        EXPECT_EQ(value, VirtualCameraDemand::streaming) << "only results of the new generation";
    }
    monitor_->stop();
}

TEST_F(VirtualCameraMonitorTest, ResultsPostedBeforeStopAreDropped)
{
    Results results;
    monitor_->start(results.handler(mainThread_));
    // Let the first poll post its result without running the main queue.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (devices_->reads() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // reads() rises before the value is returned, so the poll needs a moment more to finish and
    // post its result.
    std::this_thread::sleep_for(50ms);

    monitor_->stop();
    // Now the main queue runs, and a result posted before stop() would be delivered here if stop()
    // had not cancelled it.
    dispatch::RunLoop::runFor(200ms);

    EXPECT_TRUE(results.values.empty());
}

TEST_F(VirtualCameraMonitorTest, DestroyingAStartedMonitorStopsThePolling)
{
    Results results;
    monitor_->start(results.handler(mainThread_));
    ASSERT_TRUE(runUntilCount(results, 1));
    const int readsAtDestruction = devices_->reads();

    monitor_.reset();
    dispatch::RunLoop::runFor(1500ms);

    EXPECT_EQ(results.values.size(), 1u);
    // One more read is allowed, since a poll may already be under way when the monitor is
    // destroyed.
    EXPECT_LE(devices_->reads(), readsAtDestruction + 1);
}

// The monitor on the real camera device service, in a private provider
// directory, with a small provider of its own for values the extension would
// never publish.
class FakeVirtualCamera final : public cmio::ProviderSource, public cmio::DeviceSource {
public:
    explicit FakeVirtualCamera(cmio::PropertyState consumerActive)
        : consumerActive_(std::move(consumerActive))
    {
        provider_ = cmio::Provider::create(*this);
        device_ = cmio::Device::create("Orvello Camera", CommonConfig::deviceUUID(),
                                       CommonConfig::deviceUUID().toString(), *this);
        cmio::ExtensionError error;
        // Each step runs only if the ones before it succeeded, so a null provider or device is
        // never used and the service is not started without its device. A failure anywhere leaves
        // isReady() false.
        isReady_ = provider_ && device_ && provider_->addDevice(device_, &error);
        cmio::ServiceOptions options;
        options.extensionId = "io.orvello.tests.fake-camera";
        isReady_ = isReady_ && cmio::Provider::startService(provider_, options);
    }
    ~FakeVirtualCamera() override
    {
        // The provider and the device were created with references to this object, so the service
        // is stopped before the object goes away.
        if (provider_) {
            cmio::Provider::stopService(provider_);
        }
    }

    bool isReady() const { return isReady_; }

    bool connectClient(const cmio::ClientRef&, cmio::ExtensionError*) override { return true; }
    void disconnectClient(const cmio::ClientRef&) override {}
    cmio::PropertySet availableProperties() override
    {
        return {CommonConfig::consumerActiveProperty()};
    }
    std::optional<cmio::ProviderProperties>
    providerPropertiesForProperties(const cmio::PropertySet&, cmio::ExtensionError*) override
    {
        return cmio::ProviderProperties{};
    }
    bool setProviderProperties(const cmio::ProviderProperties&, cmio::ExtensionError*) override
    {
        return true;
    }
    std::optional<cmio::DeviceProperties>
    devicePropertiesForProperties(const cmio::PropertySet& properties,
                                  cmio::ExtensionError*) override
    {
        cmio::DeviceProperties answer;
        if (properties.contains(CommonConfig::consumerActiveProperty())) {
            answer.setPropertyState(consumerActive_, CommonConfig::consumerActiveProperty());
        }
        return answer;
    }
    bool setDeviceProperties(const cmio::DeviceProperties&, cmio::ExtensionError*) override
    {
        return true;
    }

private:
    cmio::PropertyState consumerActive_;
    cmio::ProviderRef provider_;
    cmio::DeviceRef device_;
    bool isReady_ = false;
};

class MonitorOnTheServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp() replaces the X's in place, so this has to be a writable array. The result
        // points into it, which is why the path is copied into runtimeDirectory_.
        char pattern[] = "/tmp/orvello-monitor-XXXXXX";
        const char* directory = mkdtemp(pattern);
        ASSERT_NE(directory, nullptr);
        chmod(directory, 0700);
        runtimeDirectory_ = directory;
        setenv("XDG_RUNTIME_DIR", directory, 1);
    }
    static void TearDownTestSuite()
    {
        // With an error code remove_all() does not throw, so a failed clean-up does not fail the
        // suite.
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDirectory_, ignored);
    }

    VirtualCameraDemand firstResult()
    {
        auto monitor = VirtualCameraMonitor::create();
        Results results;
        monitor->start(results.handler(std::this_thread::get_id()));
        const bool arrived = runUntilCount(results, 1);
        // The Results object is declared after the monitor and so destroyed before it; stopping
        // first keeps the handler from writing to a dead object.
        monitor->stop();
        EXPECT_TRUE(arrived);
        // Without a result this returns unavailable, which some cases expect, but the failed check
        // above still fails the test.
        return arrived ? results.values[0] : VirtualCameraDemand::unavailable;
    }

    static inline std::filesystem::path runtimeDirectory_;
};

TEST_F(MonitorOnTheServiceTest, WithoutAnExtensionEveryPollGivesUnavailable)
{
    auto monitor = VirtualCameraMonitor::create();
    Results results;
    monitor->start(results.handler(std::this_thread::get_id()));
    // Two results, so that a later tick is covered as well as the first poll.
    ASSERT_TRUE(runUntilCount(results, 2, 10s));
    monitor->stop();
    for (const auto value : results.values) {
        EXPECT_EQ(value, VirtualCameraDemand::unavailable);
    }
}

TEST_F(MonitorOnTheServiceTest, OddValuesGiveUnavailable)
{
    struct Case {
        const char* name;
        cmio::PropertyState state;
        VirtualCameraDemand expected;
    };
    // Just the exact strings "1" and "0" count. "1 " with its trailing space rules out a lenient
    // number parse, and the integer 1 and the number 1.0 are refused for their type.
    const std::vector<Case> cases = {
        {"one", cmio::PropertyState(std::string("1")), VirtualCameraDemand::streaming},
        {"zero", cmio::PropertyState(std::string("0")), VirtualCameraDemand::idle},
        {"two", cmio::PropertyState(std::string("2")), VirtualCameraDemand::unavailable},
        {"empty", cmio::PropertyState(std::string()), VirtualCameraDemand::unavailable},
        {"one and more", cmio::PropertyState(std::string("1 ")), VirtualCameraDemand::unavailable},
        {"no value", cmio::PropertyState(), VirtualCameraDemand::unavailable},
        {"an integer", cmio::PropertyState(std::int64_t{1}), VirtualCameraDemand::unavailable},
        {"a number", cmio::PropertyState(1.0), VirtualCameraDemand::unavailable},
        {"bytes", cmio::PropertyState(std::vector<std::uint8_t>{'1'}),
         VirtualCameraDemand::unavailable},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Destroyed at the end of each round, which stops its service before the next camera with
        // the same UID is published.
        FakeVirtualCamera camera(testCase.state);
        ASSERT_TRUE(camera.isReady());
        EXPECT_EQ(firstResult(), testCase.expected);
    }
}

} // namespace
} // namespace orvello
