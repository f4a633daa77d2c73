#include "MiranoExtension/CameraExtensionDeviceSource.h"

#include "FakePlatformCalls.h"
#include "MiranoExtension/CameraExtensionStreamSink.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "cmio/PropertyAddress.h"
#include "media/HostClock.h"
#include "shared/CommonConfig.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvello {
namespace {

using testing::FakePlatformCalls;

// Each call makes a new object with a random UUID. Client references compare by pointer, so a test
// that needs the same client twice must keep the returned one.
cmio::ClientRef makeClient(std::int32_t processID = 100)
{
    return std::make_shared<const cmio::Client>(Uuid::random(), processID, 1000, "reader");
}

// The frame has the default size, and its presentation time can be recognised later, which lets a
// test show that the time was not rewritten.
media::SampleBufferRef makeSample(std::int64_t presentationNanoseconds = 12345)
{
    const auto pixels = media::PixelBuffer::create(
        CommonConfig::defaultWidth, CommonConfig::defaultHeight, media::kPixelFormat32BGRA);
    const auto format = media::VideoFormatDescription::create(
        media::kPixelFormat32BGRA, CommonConfig::defaultWidth, CommonConfig::defaultHeight);
    media::SampleTimingInfo timing{media::MediaTime::make(1, 30),
                                   media::MediaTime::fromNanoseconds(presentationNanoseconds),
                                   media::MediaTime::invalid()};
    media::SampleBufferRef sample;
    // An ASSERT returns without a value and so cannot be used in a function that returns one.
    // After a failure here the caller gets whatever is in sample.
    EXPECT_EQ(media::SampleBuffer::createForImageBuffer(pixels, true, format, timing, &sample),
              media::kStatusOk);
    return sample;
}

// A missing or mistyped property becomes a marker text that equals neither "0" nor "1", so a
// failed comparison shows which of the two happened.
std::string consumerActiveValue(const cmio::PropertyStates& states)
{
    const auto found = states.find(CommonConfig::consumerActiveProperty());
    if (found == states.end()) {
        return "<absent>";
    }
    const auto* text = std::get_if<std::string>(&found->second.value());
    return text ? *text : "<not a string>";
}

class CameraExtensionDeviceSourceTest : public ::testing::Test {
protected:
    // Must be declared before source_: members are initialised in declaration order, and source_
    // receives this pointer in its initialiser.
    std::shared_ptr<FakePlatformCalls> platform_ = std::make_shared<FakePlatformCalls>();
    std::shared_ptr<CameraExtensionDeviceSource> source_ =
        std::make_shared<CameraExtensionDeviceSource>("Orvello Camera", platform_);

    // Asks through the property call instead of looking at the counter, so the tests check the
    // published value.
    std::string readConsumerActive()
    {
        const auto answer = source_->devicePropertiesForProperties(
            {CommonConfig::consumerActiveProperty()}, nullptr);
        return answer ? consumerActiveValue(answer->propertiesDictionary()) : "<no answer>";
    }

    // Runs the oldest outstanding consume's completion with a buffer (or
    // without one), as the service's completion queue would.
    void complete(media::SampleBufferRef sample, std::uint64_t sequenceNumber = 1)
    {
        auto consume = platform_->takeConsume();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(consume);
        std::optional<cmio::ExtensionError> error;
        if (!sample) {
            error = cmio::ExtensionError{1, "stopped"};
        }
        // The request has already been taken out of the fake, so a consume armed inside this call
        // is the only one outstanding afterwards.
        consume->completion(std::move(sample), sequenceNumber, cmio::kStreamDiscontinuityNone,
                            false, error);
    }
};

TEST_F(CameraExtensionDeviceSourceTest, PublishesTheVirtualCameraWithItsTwoStreams)
{
    const cmio::DeviceRef& device = source_->device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->localizedName(), "Orvello Camera");
    EXPECT_EQ(device->deviceID(), CommonConfig::deviceUUID());
    EXPECT_EQ(device->legacyDeviceID(), CommonConfig::deviceUUID().toString());

    const auto streams = device->streams();
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], source_->streamSource().stream()) << "the output stream first";
    EXPECT_EQ(streams[0]->direction(), cmio::StreamDirection::Source);
    EXPECT_EQ(streams[0]->localizedName(), "Orvello Camera Stream");
    EXPECT_EQ(streams[0]->streamID(), CommonConfig::streamUUID());
    EXPECT_EQ(streams[1], source_->streamSink().stream());
    EXPECT_EQ(streams[1]->direction(), cmio::StreamDirection::Sink);
    EXPECT_EQ(streams[1]->localizedName(), "Orvello Camera Sink");
    EXPECT_EQ(streams[1]->streamID(), CommonConfig::sinkStreamUUID());
    EXPECT_EQ(streams[0]->clockType(), cmio::StreamClockType::HostTime);
    EXPECT_EQ(streams[1]->clockType(), cmio::StreamClockType::HostTime);
}

TEST_F(CameraExtensionDeviceSourceTest, AnswersItsThreeProperties)
{
    EXPECT_EQ(source_->availableProperties(),
              (cmio::PropertySet{cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel,
                                 CommonConfig::consumerActiveProperty()}));

    const auto all =
        source_->devicePropertiesForProperties(source_->availableProperties(), nullptr);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->transportType(), cmio::kDeviceTransportTypeVirtual);
    EXPECT_EQ(all->model(), "Orvello Virtual Camera");
    EXPECT_EQ(consumerActiveValue(all->propertiesDictionary()), "0");

    // An unknown name is left out of the answer and does not make the request fail.
    const auto some =
        source_->devicePropertiesForProperties({cmio::kPropertyDeviceModel, "cmio.other"}, nullptr);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->propertiesDictionary().size(), 1u) << "only what was asked for and is known";
    EXPECT_EQ(some->model(), "Orvello Virtual Camera");

    cmio::DeviceProperties change;
    change.setModel("Something else");
    // The call reports success although the model is fixed, as the value read back shows.
    EXPECT_TRUE(source_->setDeviceProperties(change, nullptr));
    EXPECT_EQ(
        source_->devicePropertiesForProperties({cmio::kPropertyDeviceModel}, nullptr)->model(),
        "Orvello Virtual Camera");
}

TEST_F(CameraExtensionDeviceSourceTest, CountsConsumersAndAnnouncesEveryStartAndStop)
{
    struct Step {
        bool isStart;
        std::uint32_t count;
        const char* value;
    };
    // The value is "1" for every count above 0, so going from 1 to 2 and back repeats it. The last
    // start gives 1 after a surplus stop, which shows that extra stops are not carried over as a
    // debt.
    const std::vector<Step> steps = {
        {false, 0, "0"}, // a stop without a start stays at 0 and still announces
        {true, 1, "1"},  {true, 2, "1"},  {false, 1, "1"},
        {false, 0, "0"}, {false, 0, "0"}, {true, 1, "1"},
    };

    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].isStart ? source_->startStreaming() : source_->stopStreaming();
        EXPECT_EQ(source_->streamingCounter(), steps[i].count);
        EXPECT_EQ(readConsumerActive(), steps[i].value);
        const auto notifications = platform_->notifications();
        // Exactly one notification per call, also when the value stays the same, as in the step
        // from 1 to 2.
        ASSERT_EQ(notifications.size(), i + 1);
        EXPECT_EQ(notifications.back().size(), 1u);
        EXPECT_EQ(consumerActiveValue(notifications.back()), steps[i].value);
    }
}

TEST_F(CameraExtensionDeviceSourceTest, WithoutAConsumerFramesAreDrainedAndDropped)
{
    const auto client = makeClient();
    source_->startSinkStreaming(client);
    // Starting the sink arms the first consume at once; each completion then arms the next.
    ASSERT_EQ(platform_->consumeCount(), 1u);

    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        complete(makeSample(), sequence);
        EXPECT_EQ(platform_->consumeCount(), 1u) << "one consume outstanding at a time";
    }

    EXPECT_TRUE(platform_->sends().empty());
    // A dropped frame is still reported as a scheduled output under its own sequence number; only
    // the send is missing.
    const auto outputs = platform_->scheduledOutputs();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].sequenceNumber, 1u);
    EXPECT_EQ(outputs[2].sequenceNumber, 3u);
}

TEST_F(CameraExtensionDeviceSourceTest, WithAConsumerFramesAreSentUnchangedAtTheTimeOfConsumption)
{
    source_->startStreaming();
    source_->startSinkStreaming(makeClient());
    const auto sample = makeSample();

    // The host time is read while the completion runs, so these two readings enclose it.
    const std::uint64_t before = media::HostClock::nowNanoseconds();
    complete(sample, 42);
    const std::uint64_t after = media::HostClock::nowNanoseconds();

    const auto sends = platform_->sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].sampleBuffer, sample) << "the same sample buffer, not a copy";
    EXPECT_EQ(sends[0].discontinuity, cmio::kStreamDiscontinuityNone);
    // The double conversion may lose a few nanoseconds, never more.
    EXPECT_GE(sends[0].hostTimeInNanoseconds + 1000, before);
    EXPECT_LE(sends[0].hostTimeInNanoseconds, after);

    const auto outputs = platform_->scheduledOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    // The report to the writer carries the very time the buffer was sent with, not a second clock
    // reading.
    EXPECT_EQ(outputs[0], (cmio::ScheduledOutput{42, sends[0].hostTimeInNanoseconds}));

    // The stored timing holds the time of consumption and leaves duration and decode time at their
    // defaults. It is kept apart from the sample, whose own stamp of 12345 ns is checked last.
    const media::SampleTimingInfo timing = source_->lastTimingInfo();
    EXPECT_EQ(static_cast<std::uint64_t>(timing.presentationTimeStamp.seconds() * 1e9),
              sends[0].hostTimeInNanoseconds);
    EXPECT_EQ(timing.duration, media::MediaTime{});
    EXPECT_EQ(timing.decodeTimeStamp, media::MediaTime{});
    EXPECT_EQ(sample->presentationTimeStamp(), media::MediaTime::fromNanoseconds(12345))
        << "the application's own timing travels unchanged";
}

TEST_F(CameraExtensionDeviceSourceTest, ACompletionWithoutABufferReArms)
{
    source_->startStreaming();
    source_->startSinkStreaming(makeClient());

    // Completes with an error and no buffer while the sink is still started: there is nothing to
    // send or report, yet the loop has to go on.
    complete(nullptr);

    EXPECT_EQ(platform_->consumeCount(), 1u);
    EXPECT_TRUE(platform_->sends().empty());
    EXPECT_TRUE(platform_->scheduledOutputs().empty());
}

TEST_F(CameraExtensionDeviceSourceTest, AfterTheSinkStopsOnlyTheOutstandingConsumeCompletes)
{
    source_->startStreaming();
    const auto client = makeClient();
    source_->startSinkStreaming(client);
    EXPECT_TRUE(source_->isSinkStarted());
    EXPECT_EQ(source_->streamingSinkCounter(), 1u);

    // A stop does not recall the consume already handed to the platform. The state therefore stays
    // at stopping until that consume completes, and the completion moves it to stopped.
    source_->stopSinkStreaming();
    EXPECT_FALSE(source_->isSinkStarted());
    EXPECT_EQ(source_->sinkLoopStateForTesting(),
              CameraExtensionDeviceSource::SinkLoopState::stopping);
    EXPECT_EQ(source_->streamingSinkCounter(), 0u);
    complete(makeSample());

    EXPECT_EQ(platform_->sends().size(), 1u) << "the last buffer may still be forwarded";
    EXPECT_EQ(platform_->consumeCount(), 0u) << "no further consume";
    EXPECT_EQ(source_->sinkLoopStateForTesting(),
              CameraExtensionDeviceSource::SinkLoopState::stopped);

    // A second stop finds the counter at 0 and the loop ended, and must change neither.
    source_->stopSinkStreaming();
    EXPECT_EQ(source_->streamingSinkCounter(), 0u) << "never below 0";
    EXPECT_EQ(source_->sinkLoopStateForTesting(),
              CameraExtensionDeviceSource::SinkLoopState::stopped);

    // The ended loop leaves nothing outstanding: the next start arms a new
    // consume for the same client.
    source_->startSinkStreaming(client);
    EXPECT_EQ(platform_->consumeCount(), 1u);
    EXPECT_EQ(source_->sinkLoopStateForTesting(),
              CameraExtensionDeviceSource::SinkLoopState::running);
}

TEST_F(CameraExtensionDeviceSourceTest, AQuickStopAndStartKeepsOneLoop)
{
    const auto client = makeClient();
    source_->startSinkStreaming(client);
    source_->stopSinkStreaming();
    // The client is the same and its consume is still outstanding, so the start takes over that
    // consume; arming another would leave two loops running.
    source_->startSinkStreaming(client);
    EXPECT_EQ(platform_->consumeCount(), 1u) << "the outstanding consume serves the new start";

    // If the loop were still marked as stopping, this completion would end it and leave no consume
    // outstanding.
    complete(nullptr);
    ASSERT_EQ(platform_->consumeCount(), 1u) << "the loop goes on";
    EXPECT_EQ(platform_->takeConsume()->client, client);
}

TEST_F(CameraExtensionDeviceSourceTest, ANewWriterReplacesTheRunningLoop)
{
    source_->startStreaming();
    const auto first = makeClient(100);
    const auto second = makeClient(200);
    source_->startSinkStreaming(first);
    // Takes the request out without completing it, so the count of 1 below belongs to the second
    // writer alone.
    auto stale = platform_->takeConsume();
    ASSERT_TRUE(stale);

    // The first writer vanished without its consume completing; a new one starts.
    source_->stopSinkStreaming();
    source_->startSinkStreaming(second);
    ASSERT_EQ(platform_->consumeCount(), 1u);

    // The first loop's late completion neither forwards nor re-arms.
    stale->completion(makeSample(), 7, cmio::kStreamDiscontinuityNone, false, std::nullopt);
    // A reader is active in this test, so nothing being sent shows that the old loop was ignored,
    // not that a consumer was missing.
    EXPECT_TRUE(platform_->sends().empty());
    EXPECT_TRUE(platform_->scheduledOutputs().empty());
    ASSERT_EQ(platform_->consumeCount(), 1u);

    auto current = platform_->takeConsume();
    EXPECT_EQ(current->client, second);
    // The same kind of completion from the current loop is forwarded and arms the next consume for
    // the second writer.
    current->completion(makeSample(), 8, cmio::kStreamDiscontinuityNone, false, std::nullopt);
    EXPECT_EQ(platform_->sends().size(), 1u);
    ASSERT_EQ(platform_->consumeCount(), 1u);
    EXPECT_EQ(platform_->takeConsume()->client, second);
}

// Readers never see a frame's time go backwards: a frame stamped before the
// last one forwarded is dropped, its scheduled output still reported.
TEST_F(CameraExtensionDeviceSourceTest, AFrameOlderThanTheLastForwardedIsDropped)
{
    source_->startStreaming();
    source_->startSinkStreaming(makeClient());
    // Against the last forwarded time, 5.000 s and 5.033 s are sent, 1 us is dropped, the repeated
    // 5.033 s is sent because an equal time is not older, and 5.066 s is sent: four sends for five
    // frames.
    const std::int64_t times[] = {5'000'000'000, 5'033'000'000, 1'000, 5'033'000'000,
                                  5'066'000'000};
    std::uint64_t sequence = 0;
    for (const std::int64_t time : times) {
        // Each round takes the consume armed by the previous completion, so the dropped frame has
        // to re-arm as well for the fourth round to run.
        platform_->takeConsume()->completion(makeSample(time), ++sequence,
                                             cmio::kStreamDiscontinuityNone, false, std::nullopt);
    }
    EXPECT_EQ(platform_->sends().size(), 4u) << "only the frame stamped 1 us is dropped";
    EXPECT_EQ(platform_->scheduledOutputs().size(), 5u);
}

// Order is kept within one run of the sink loop: a writer whose clock
// starts over (a new writer, or the same one starting the sink again) is
// forwarded from its first frame, however early its times begin.
TEST(CameraExtensionDeviceSourceRestartTest, ASinkStartBeginsTheOrderOfFramesAfresh)
{
    enum class Restart { newWriter, sameWriterAfterItsLoopEnded, sameWriterWhileItsConsumeIsOut };
    struct RestartCase {
        const char* name;
        Restart restart;
    };
    for (const RestartCase& c : {
             RestartCase{"a second writer", Restart::newWriter},
             RestartCase{"the same writer after its loop ended",
                         Restart::sameWriterAfterItsLoopEnded},
             RestartCase{"the same writer at once", Restart::sameWriterWhileItsConsumeIsOut},
         }) {
        SCOPED_TRACE(c.name);
        const auto platform = std::make_shared<FakePlatformCalls>();
        const auto source =
            std::make_shared<CameraExtensionDeviceSource>("Orvello Camera", platform);
        const auto deliver = [&](std::int64_t time, std::uint64_t sequence) {
            auto consume = platform->takeConsume();
            ASSERT_TRUE(consume);
            consume->completion(makeSample(time), sequence, cmio::kStreamDiscontinuityNone, false,
                                std::nullopt);
        };
        source->startStreaming();
        const auto first = makeClient(100);
        source->startSinkStreaming(first);
        deliver(9'000'000'000, 1);
        deliver(9'033'000'000, 2);
        ASSERT_EQ(platform->sends().size(), 2u);

        source->stopSinkStreaming();
        switch (c.restart) {
        case Restart::newWriter: {
            source->startSinkStreaming(makeClient(200));
            // The first writer's consume is dropped without forwarding.
            auto stale = platform->takeConsume();
            ASSERT_TRUE(stale);
            EXPECT_EQ(stale->client, first);
            break;
        }
        case Restart::sameWriterAfterItsLoopEnded: {
            auto last = platform->takeConsume();
            ASSERT_TRUE(last);
            last->completion(nullptr, 3, cmio::kStreamDiscontinuityNone, false,
                             cmio::ExtensionError{1, "stopped"});
            ASSERT_EQ(source->sinkLoopStateForTesting(),
                      CameraExtensionDeviceSource::SinkLoopState::stopped);
            source->startSinkStreaming(first);
            break;
        }
        case Restart::sameWriterWhileItsConsumeIsOut:
            source->startSinkStreaming(first);
            break;
        }

        // The clock that started over: its times lie below the first run's.
        deliver(1'000, 4);
        deliver(34'000'000, 5);
        EXPECT_EQ(platform->sends().size(), 4u) << "the frames after the start are forwarded";
        // Within the new run the order holds again.
        deliver(2'000, 6);
        EXPECT_EQ(platform->sends().size(), 4u) << "a frame older than the run's last is dropped";
        EXPECT_EQ(platform->scheduledOutputs().size(), 5u);
    }
}

TEST_F(CameraExtensionDeviceSourceTest, ACompletionAfterTheDeviceSourceIsGoneDoesNothing)
{
    source_->startStreaming();
    source_->startSinkStreaming(makeClient());
    auto consume = platform_->takeConsume();
    // Drops the fixture's reference while the completion is still held here, as when the service
    // answers after teardown. The fake platform stays alive in the fixture, so the effects of the
    // late call can still be checked.
    source_.reset();

    consume->completion(makeSample(), 1, cmio::kStreamDiscontinuityNone, false, std::nullopt);

    EXPECT_TRUE(platform_->sends().empty());
    EXPECT_EQ(platform_->consumeCount(), 0u);
}

} // namespace
} // namespace orvello
