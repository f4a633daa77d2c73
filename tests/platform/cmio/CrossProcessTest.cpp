// The camera device service across processes: readers and providers in
// helper processes started with fork and exec.
#include "ChildProcess.h"
#include "CmioTestSupport.h"
#include "TestExtension.h"
#include "media/PixelBufferPool.h"

#include <atomic>
#include <thread>

namespace orvello::cmio::test {
namespace {

class CrossProcessTest : public RuntimeDirectoryTest {};

// The extension serves from the test process and only the reader is a child, so the service
// outlives the kill and its counters can be read directly.
TEST_F(CrossProcessTest, ReaderKilledWhileReadingHasItsStreamsStopped)
{
    TestExtension extension("Orvello Camera", Uuid::random());
    ASSERT_TRUE(extension.serve({}, "io.orvello.test.Killed"));

    ChildProcess reader(
        {ORVELLO_CMIO_TEST_HELPER, "reader", runtimeDirectory.string(), "Orvello Camera"});
    ASSERT_TRUE(reader.isRunning());

    // Frames flow while the reader starts; it says ready after the first.
    std::atomic<bool> isPumping{true};
    std::thread pump([&] {
        const auto pool =
            media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
        while (isPumping) {
            extension.device.output->stream->sendSampleBuffer(makeSample(pool->createPixelBuffer()),
                                                              kStreamDiscontinuityNone, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The timeout covers the reader's own waits: up to 100 tries of 50 ms, or 5 s, to find the
    // device, then 10 s for a frame. The result is kept and checked with EXPECT because an ASSERT
    // would leave the test with the pump thread still joinable, which ends the program.
    const bool isReady = reader.waitForLine("ready", std::chrono::milliseconds(15000));
    EXPECT_TRUE(isReady);
    EXPECT_EQ(extension.device.consumers(), 1);

    reader.kill(); // SIGKILL in the middle of reading
    // The service learns of the death on its own time, so both counters are polled. The pump keeps
    // sending meanwhile, so the cleanup happens under a live stream.
    EXPECT_TRUE(eventually([&] { return extension.device.consumers() == 0; }));
    EXPECT_TRUE(eventually([&] { return extension.providerSource.disconnects.load() == 1; }));
    isPumping = false;
    pump.join();

    // The service goes on serving everybody else.
    const ObjectID device = findDevice("Orvello Camera");
    ASSERT_NE(device, kObjectUnknown);
    EXPECT_EQ(stringProperty(device, fourCharCode("vcac")), "0");
}

TEST_F(CrossProcessTest, FramesGoToAProviderProcessAndComeBackAsTheSameMemory)
{
    ChildProcess provider({ORVELLO_CMIO_TEST_HELPER, "provider", runtimeDirectory.string(),
                           "io.orvello.test.Remote", "Demo", "1280", "720"});
    ASSERT_TRUE(provider.waitForLine("ready", std::chrono::milliseconds(15000)));

    const ObjectID device = findDevice("Demo");
    ASSERT_NE(device, kObjectUnknown);
    const auto streams = streamsOf(device);
    media::SimpleQueueRef output;
    media::SimpleQueueRef sink;
    ASSERT_EQ(streamCopyBufferQueue(streams.output, nullptr, nullptr, &output), kStatusOk);
    // The output is started before the sink, so a queue is already waiting when the provider
    // forwards the first frame.
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, nullptr, nullptr, &sink), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.sink), kStatusOk);

    const auto pool = media::PixelBufferPool::create({1280, 720, media::kPixelFormat32BGRA, true});
    for (int i = 0; i < 10; ++i) {
        const auto buffer = pool->createPixelBuffer();
        // The inode shows that the memory is the same, and this byte shows that the frame is this
        // round's: round 3 must come back with 3 in it, even if the pool hands out a buffer again.
        buffer->baseAddress()[0] = std::uint8_t(i);
        const ino_t inode = inodeOf(buffer->fileDescriptor());
        // Enqueueing is retried until the sink accepts the sample.
        ASSERT_TRUE(eventually([&] { return sink->enqueue(makeSample(buffer)) == kStatusOk; }));
        // Waiting for each frame before sending the next keeps one in flight, so the dequeued
        // frame belongs to this round.
        ASSERT_TRUE(eventually([&] { return output->count() > 0; }));
        const auto frame = output->dequeue();
        EXPECT_EQ(inodeOf(frame->imageBuffer()->fileDescriptor()), inode);
        EXPECT_EQ(frame->imageBuffer()->baseAddress()[0], std::uint8_t(i));
        EXPECT_EQ(frame->imageBuffer()->width(), 1280);
    }

    // The provider dies: its device goes.
    provider.kill();
    EXPECT_TRUE(eventually([&] { return findDevice("Demo") == kObjectUnknown; }));
    // The queue object outlives the provider, but must refuse samples that nobody would take.
    EXPECT_NE(sink->enqueue(makeSample(pool->createPixelBuffer())), kStatusOk);
}

} // namespace
} // namespace orvello::cmio::test
