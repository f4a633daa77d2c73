/*
 * Exercises the output stream and the sink stream of one virtual camera device, with the platform
 * behind them replaced by a recorder. The fixture builds a device source on a FakePlatformCalls
 * object and calls its two streams directly. A test then reads the effect back from the stream,
 * from the device's counter and sink flag, or from the calls the fake has stored. For the sink the
 * order matters: a client is authorised first, and the start that follows consumes on behalf of
 * that client.
 */
#include "FakePlatformCalls.h"
#include "MiranoExtension/CameraExtensionDeviceSource.h"
#include "MiranoExtension/CameraExtensionStreamSink.h"
#include "MiranoExtension/CameraExtensionStreamSource.h"
#include "shared/CommonConfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvello {
namespace {

using testing::FakePlatformCalls;

class CameraExtensionStreamsTest : public ::testing::Test {
protected:
    // Declared before device_ because members are initialised in declaration order and the device
    // source takes this pointer in its constructor. The test keeps its own reference so that it
    // can inspect the recorded calls.
    std::shared_ptr<FakePlatformCalls> platform_ = std::make_shared<FakePlatformCalls>();
    std::shared_ptr<CameraExtensionDeviceSource> device_ =
        std::make_shared<CameraExtensionDeviceSource>("Orvello Camera", platform_);
    // Both references lead into the object held by device_, so they must stay below it and device_
    // must not be replaced during a test.
    CameraExtensionStreamSource& output_ = device_->streamSource();
    CameraExtensionStreamSink& sink_ = device_->streamSink();

    // Every call gives a new client object with a random ID, while the process ID is 100 each
    // time. Two results are thus different connections of what looks like one process.
    static cmio::ClientRef makeClient()
    {
        return std::make_shared<const cmio::Client>(Uuid::random(), 100, 1000, "orvello");
    }
};

TEST_F(CameraExtensionStreamsTest, BothStreamsOfferTheSameSingleFormat)
{
    const auto outputFormats = output_.formats();
    const auto sinkFormats = sink_.formats();
    // The sizes are asserted rather than expected, because element 0 of both lists is read right
    // after.
    ASSERT_EQ(outputFormats.size(), 1u);
    ASSERT_EQ(sinkFormats.size(), 1u);
    EXPECT_EQ(outputFormats[0], sinkFormats[0]) << "one shared format object";

    const cmio::StreamFormatRef& format = outputFormats[0];
    EXPECT_EQ(format->formatDescription(), device_->videoDescription());
    EXPECT_EQ(format->formatDescription()->mediaSubType(), media::kPixelFormat32BGRA);
    EXPECT_EQ(format->formatDescription()->dimensions(),
              (media::VideoFormatDescription::Dimensions{1920, 1080}));
    // Equal shortest and longest durations of 1/30 s pin the stream to 30 frames per second, which
    // is why the list of separate durations can be empty.
    EXPECT_EQ(format->minFrameDuration(), media::MediaTime::make(1, 30));
    EXPECT_EQ(format->maxFrameDuration(), media::MediaTime::make(1, 30));
    EXPECT_TRUE(format->validFrameDurations().empty());
}

TEST_F(CameraExtensionStreamsTest, OutputStreamProperties)
{
    EXPECT_EQ(output_.availableProperties(),
              (cmio::PropertySet{cmio::kPropertyStreamActiveFormatIndex,
                                 cmio::kPropertyStreamFrameDuration}));

    // The queue size belongs to the sink alone. Asking the output stream for it must not fail the
    // whole request: the answer still comes and just lacks that value.
    const auto answer = output_.streamPropertiesForProperties(
        {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration,
         cmio::kPropertyStreamSinkBufferQueueSize},
        nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->activeFormatIndex(), 0);
    EXPECT_EQ(answer->frameDuration(), media::MediaTime::make(1, 30));
    EXPECT_FALSE(answer->sinkBufferQueueSize()) << "not a property of the output stream";
}

TEST_F(CameraExtensionStreamsTest, TheActiveFormatIndexStaysOnTheOnlyFormat)
{
    // One index past the end, the valid one and a negative one. For 3, both setters return true
    // and both streams go on reporting index 0, while the sink's own activeFormatIndex() returns
    // 3.
    for (const std::int64_t index : {3, 0, -5}) {
        SCOPED_TRACE(index);
        cmio::StreamProperties change;
        change.setActiveFormatIndex(index);
        // A duration of 1/60 s is accepted as well, yet the output stream still reports 1/30 s
        // afterwards.
        change.setFrameDuration(media::MediaTime::make(1, 60));
        EXPECT_TRUE(output_.setStreamProperties(change, nullptr));
        EXPECT_TRUE(sink_.setStreamProperties(change, nullptr));

        const cmio::PropertySet asked{cmio::kPropertyStreamActiveFormatIndex,
                                      cmio::kPropertyStreamFrameDuration};
        EXPECT_EQ(output_.streamPropertiesForProperties(asked, nullptr)->activeFormatIndex(), 0);
        EXPECT_EQ(output_.streamPropertiesForProperties(asked, nullptr)->frameDuration(),
                  media::MediaTime::make(1, 30))
            << "the frame duration is fixed";
        EXPECT_EQ(sink_.streamPropertiesForProperties(asked, nullptr)->activeFormatIndex(), 0);
        EXPECT_EQ(sink_.activeFormatIndex(), index) << "the sink records what was set";
    }
}

TEST_F(CameraExtensionStreamsTest, SinkStreamProperties)
{
    const cmio::PropertySet all = sink_.availableProperties();
    EXPECT_EQ(all, (cmio::PropertySet{cmio::kPropertyStreamActiveFormatIndex,
                                      cmio::kPropertyStreamFrameDuration,
                                      cmio::kPropertyStreamSinkBufferQueueSize,
                                      cmio::kPropertyStreamSinkBuffersRequiredForStartup,
                                      cmio::kPropertyStreamSinkBufferUnderrunCount,
                                      cmio::kPropertyStreamSinkEndOfData}));

    const auto answer = sink_.streamPropertiesForProperties(all, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->activeFormatIndex(), 0);
    EXPECT_EQ(answer->frameDuration(), media::MediaTime::make(1, 30));
    EXPECT_EQ(answer->sinkBufferQueueSize(), 1u);
    EXPECT_EQ(answer->sinkBuffersRequiredForStartup(), 1u);
    // The underrun count and the end-of-data flag are offered but have no state in the answer. Six
    // properties asked for minus these two leaves the four dictionary entries checked below.
    EXPECT_FALSE(answer->propertyState(cmio::kPropertyStreamSinkBufferUnderrunCount));
    EXPECT_FALSE(answer->propertyState(cmio::kPropertyStreamSinkEndOfData));
    EXPECT_EQ(answer->propertiesDictionary().size(), 4u);
}

TEST_F(CameraExtensionStreamsTest, OutputStartsAndStopsCountConsumers)
{
    EXPECT_TRUE(output_.authorizedToStartStreamForClient(makeClient()));
    EXPECT_TRUE(output_.startStream(nullptr));
    EXPECT_TRUE(output_.startStream(nullptr));
    EXPECT_EQ(device_->streamingCounter(), 2u);

    // One stop more than there were starts. The counter goes 2, 1, 0 and stays at 0 on the third
    // call.
    EXPECT_TRUE(output_.stopStream(nullptr));
    EXPECT_TRUE(output_.stopStream(nullptr));
    EXPECT_TRUE(output_.stopStream(nullptr));
    EXPECT_EQ(device_->streamingCounter(), 0u) << "never negative";
    // Two starts and three stops give five notifications, so the surplus stop reports the device
    // properties too although the counter did not move.
    EXPECT_EQ(platform_->notifications().size(), 5u);
}

TEST_F(CameraExtensionStreamsTest, ASinkStartWithoutAnAuthorisedClientConsumesNothing)
{
    // The start itself succeeds. With no client recorded by an earlier authorisation there is
    // nobody to consume for, so no platform call is made and the sink does not count as started.
    EXPECT_TRUE(sink_.startStream(nullptr));
    EXPECT_EQ(platform_->consumeCount(), 0u);
    EXPECT_FALSE(device_->isSinkStarted());
}

TEST_F(CameraExtensionStreamsTest, TheSinkConsumesForTheLastAuthorisedClient)
{
    const auto first = makeClient();
    const auto second = makeClient();

    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(first));
    EXPECT_TRUE(sink_.startStream(nullptr));
    ASSERT_EQ(platform_->consumeCount(), 1u);
    // Taking the consume also removes it from the fake, so the count of 1 expected after the
    // second start means one new call, not a total.
    EXPECT_EQ(platform_->takeConsume()->client, first);
    EXPECT_TRUE(device_->isSinkStarted());

    EXPECT_TRUE(sink_.stopStream(nullptr));
    EXPECT_FALSE(device_->isSinkStarted());

    // The authorisation replaces the recorded client at once, before the start. The start then
    // uses whichever client was recorded last.
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(second));
    EXPECT_EQ(sink_.client(), second);
    EXPECT_TRUE(sink_.startStream(nullptr));
    ASSERT_EQ(platform_->consumeCount(), 1u);
    EXPECT_EQ(platform_->takeConsume()->client, second);
}

// One writer at a time: while the writer's sink runs and its process lives,
// another program's start is refused and the loop keeps consuming for the
// writer. A new connection of the writer's own process, or any program
// once the writer's process is gone, starts at once.
TEST_F(CameraExtensionStreamsTest, AnotherProgramCannotTakeTheSinkOfALiveWriter)
{
    // Produces a process ID that belongs to no running process. The child leaves through _exit so
    // that it runs none of the exit handlers and flushes none of the buffers it inherited from the
    // test.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    // A failed fork returns -1, and waitpid would read that as a wait for any child.
    ASSERT_GT(gone, 0);
    // Until it is reaped, an exited child remains as a zombie and its process ID still exists, so
    // the wait has to come before the ID is used as a dead one.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    // The writer uses the test's own process and the intruder its parent, which gives two
    // different IDs of running processes.
    const auto writer =
        std::make_shared<const cmio::Client>(Uuid::random(), getpid(), 1000, "orvello");
    const auto intruder =
        std::make_shared<const cmio::Client>(Uuid::random(), getppid(), 1000, "intruder");
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(writer));
    EXPECT_TRUE(sink_.startStream(nullptr));
    ASSERT_EQ(platform_->consumeCount(), 1u);

    // The refusal must leave no trace: the recorded client is still the writer, and the one
    // outstanding consume is still the writer's.
    EXPECT_FALSE(sink_.authorizedToStartStreamForClient(intruder));
    EXPECT_EQ(sink_.client(), writer);
    EXPECT_EQ(platform_->consumeCount(), 1u);
    EXPECT_EQ(platform_->takeConsume()->client, writer);

    // The writer's process on a new connection (a reconnect).
    const auto reconnected =
        std::make_shared<const cmio::Client>(Uuid::random(), getpid(), 1000, "orvello");
    // The ID is new and only the process ID matches the writer's, so it is the process that
    // decides who may take over a running sink.
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(reconnected));

    // A writer whose sink stopped does not hold it.
    EXPECT_TRUE(sink_.stopStream(nullptr));
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(intruder));

    // Nor does one whose process is gone while its sink still runs.
    const auto dead = std::make_shared<const cmio::Client>(Uuid::random(), gone, 1000, "orvello");
    // The intruder was authorised but never started, so the sink is idle and this client is let in
    // despite its dead process. The start below then leaves the sink running for a process that is
    // gone.
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(dead));
    EXPECT_TRUE(sink_.startStream(nullptr));
    // No stop comes before this call. The takeover succeeds purely because the holder's process no
    // longer exists.
    EXPECT_TRUE(sink_.authorizedToStartStreamForClient(writer));
    EXPECT_EQ(sink_.client(), writer);
}

} // namespace
} // namespace orvello
