// The camera device service with the provider and the application side in
// one process, on separate threads, over the real socket.
#include "CmioTestSupport.h"
#include "TestExtension.h"
#include "cmio/CustomPropertyName.h"
#include "dispatch/SerialQueue.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvello::cmio::test {
namespace {

// Parsed once before the tests run; dereferencing needs the text to be a valid UUID, as an empty
// result has no value to take.
const Uuid kDeviceId = *Uuid::parse("6F1C3A52-8E0B-4F3D-9B7A-2C5D1E4F6A80");
const std::string kDeviceName = "Orvello Camera";
// The same address that the property name 4cc_vcac_glob_0000 parses to. The tests read it as text:
// "0" with no reader on the output stream, "1" with one.
const PropertyAddress kConsumerActive{fourCharCode("vcac"), kPropertyScopeGlobal,
                                      kPropertyElementMain};

// Each test gets a freshly served extension and the object ids an application sees for it. The
// test calls the application side's functions and inspects the provider side through
// extension->device, so both ends of one action can be compared.
class ServiceTest : public RuntimeDirectoryTest {
protected:
    // The order matters: the base prepares the runtime directory, the extension serves from it,
    // and then the device can be looked up. A failed ASSERT here makes GoogleTest skip the test
    // body, so tests may rely on the ids.
    void SetUp() override
    {
        RuntimeDirectoryTest::SetUp();
        extension = std::make_unique<TestExtension>(kDeviceName, kDeviceId);
        ASSERT_TRUE(extension->serve({}, "io.orvello.test.Extension"));
        device = findDevice(kDeviceName);
        ASSERT_NE(device, kObjectUnknown);
        streams = streamsOf(device);
        ASSERT_NE(streams.sink, kObjectUnknown);
        ASSERT_NE(streams.output, kObjectUnknown);
    }

    // The extension goes first, while the runtime directory it serves from is still set up.
    void TearDown() override
    {
        extension.reset();
        RuntimeDirectoryTest::TearDown();
    }

    // An empty result means the device does not list the property, which differs from a listed
    // value of "0".
    std::optional<std::string> consumerActive() const
    {
        if (!objectHasProperty(device, kConsumerActive)) {
            return std::nullopt;
        }
        return stringProperty(device, kConsumerActive.selector);
    }

    std::unique_ptr<TestExtension> extension;
    // Ids belong to the provider's current connection; after a restart the device has another one,
    // so a test that serves again must look it up anew.
    ObjectID device = kObjectUnknown;
    DeviceStreams streams;
};

TEST_F(ServiceTest, ServesInAPrivateDirectoryAndSocket)
{
    struct stat info {};
    ASSERT_EQ(stat(providerDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((providerDirectory / "io.orvello.test.Extension.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, DevicesAndStreamsHaveTheirProperties)
{
    EXPECT_EQ(stringProperty(device, kDevicePropertyDeviceUID), kDeviceId.toString());
    EXPECT_EQ(stringProperty(device, kObjectPropertyName), kDeviceName);
    EXPECT_EQ(stringProperty(device, kObjectPropertyManufacturer), "Korvane");
    EXPECT_EQ(uint32Property(device, kDevicePropertyTransportType), kDeviceTransportTypeVirtual);
    EXPECT_EQ(idListProperty(device, kDevicePropertyStreams).size(), 2u);
    EXPECT_EQ(stringProperty(streams.output, kObjectPropertyName), kDeviceName + " Stream");
    EXPECT_EQ(stringProperty(streams.sink, kObjectPropertyName), kDeviceName + " Sink");

    StreamFormatInfo format;
    std::uint32_t used = 0;
    ASSERT_EQ(objectGetPropertyData(streams.output, {kStreamPropertyFormatDescription}, 0, nullptr,
                                    sizeof format, &used, &format),
              kStatusOk);
    EXPECT_EQ(format.codecType, media::kPixelFormat32BGRA);
    EXPECT_EQ(format.width, 1920);
    EXPECT_EQ(format.height, 1080);
    EXPECT_EQ(format.minFrameDurationValue, 1);
    EXPECT_EQ(format.minFrameDurationTimescale, 30);

    // Ids stay the same while the provider lives.
    EXPECT_EQ(findDevice(kDeviceName), device);
    EXPECT_EQ(streamsOf(device).sink, streams.sink);
}

TEST_F(ServiceTest, CustomPropertyIsReadableByItsAddress)
{
    const auto address = parseCustomPropertyName("4cc_vcac_glob_0000");
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, kConsumerActive);
    EXPECT_TRUE(objectHasProperty(device, kConsumerActive));
    std::uint32_t size = 0;
    ASSERT_EQ(objectGetPropertyDataSize(device, kConsumerActive, 0, nullptr, &size), kStatusOk);
    // The size is that of the handle the read hands out, not of the text behind it.
    EXPECT_EQ(size, sizeof(StringRef));
    EXPECT_EQ(consumerActive(), "0");
}

TEST_F(ServiceTest, CustomValuesOfEveryKindComeAsHandlesOfTheirKind)
{
    // A selector literal of four characters has five elements with its terminator, so the
    // parameter type rejects other lengths at compile time. A successful read gives the caller a
    // handle to release.
    const auto read = [this](const char(&selector)[5], StringRef* handle) {
        std::uint32_t used = 0;
        return objectGetPropertyData(device, {fourCharCode(selector)}, 0, nullptr, sizeof *handle,
                                     &used, handle);
    };
    StringRef handle = nullptr;
    ASSERT_EQ(read("intv", &handle), kStatusOk);
    EXPECT_EQ(valueKind(handle), ValueKind::Integer);
    EXPECT_FALSE(stringIsString(handle));
    EXPECT_EQ(stringCopy(handle), ""); // a reader expecting a string gets nothing, safely
    EXPECT_EQ(valueInteger(handle), 7);
    stringRelease(handle);

    ASSERT_EQ(read("real", &handle), kStatusOk);
    EXPECT_EQ(valueReal(handle), 2.5);
    // A real is not converted: asking for an integer gives no value.
    EXPECT_FALSE(valueInteger(handle));
    stringRelease(handle);

    ASSERT_EQ(read("data", &handle), kStatusOk);
    EXPECT_EQ(valueData(handle), (std::vector<std::uint8_t>{1, 2, 3}));
    stringRelease(handle);

    ASSERT_EQ(read("time", &handle), kStatusOk);
    EXPECT_EQ(valueTime(handle), media::MediaTime::make(1, 30));
    stringRelease(handle);

    ASSERT_EQ(read("vcac", &handle), kStatusOk);
    EXPECT_TRUE(stringIsString(handle));
    EXPECT_EQ(stringView(handle), "0");
    stringRelease(handle);

    // Listed but given no value: nothing to read.
    EXPECT_TRUE(objectHasProperty(device, {fourCharCode("none")}));
    // The variable still holds the released handle; clearing it lets the last check show that the
    // failed read stored nothing.
    handle = nullptr;
    EXPECT_EQ(read("none", &handle), kStatusUnknownProperty);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(ServiceTest, FailuresHaveNonZeroStatuses)
{
    struct Case {
        const char* name;
        ObjectID object;
        PropertyAddress address;
        std::uint32_t bufferSize;
        Status expected;
    };
    // The object is checked as well as the property: an unknown id gives kStatusBadObject, while
    // the system object exists and so fails with kStatusUnknownProperty. The size rows ask for a
    // handle in 4 bytes and a direction in 2.
    const Case cases[] = {
        {"unknown object", 0x7fffffff, {kObjectPropertyName}, 8, kStatusBadObject},
        {"no object", kObjectUnknown, {kObjectPropertyName}, 8, kStatusBadObject},
        {"unknown device property", device, {fourCharCode("zzzz")}, 8, kStatusUnknownProperty},
        {"unlisted custom property", device, {fourCharCode("nope")}, 8, kStatusUnknownProperty},
        {"system object has no name",
         kSystemObject,
         {kObjectPropertyName},
         8,
         kStatusUnknownProperty},
        {"string into 4 bytes", device, {kObjectPropertyName}, 4, kStatusBadPropertySize},
        {"direction into 2 bytes",
         streams.sink,
         {kStreamPropertyDirection},
         2,
         kStatusBadPropertySize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[16] = {};
        // Starting from 99 shows that a failed call itself sets the used size to 0.
        std::uint32_t used = 99;
        EXPECT_EQ(
            objectGetPropertyData(c.object, c.address, 0, nullptr, c.bufferSize, &used, buffer),
            c.expected);
        EXPECT_EQ(used, 0u);
    }
    EXPECT_FALSE(objectHasProperty(device, {fourCharCode("zzzz")}));
    EXPECT_FALSE(objectHasProperty(0x7fffffff, {kObjectPropertyName}));
    media::SimpleQueueRef queue;
    EXPECT_EQ(streamCopyBufferQueue(device, nullptr, nullptr, &queue), kStatusBadObject);
    EXPECT_EQ(deviceStartStream(device, device), kStatusBadObject);
}

TEST_F(ServiceTest, ArrayPropertiesFillWholeElementsThatFit)
{
    ObjectID one = kObjectUnknown;
    std::uint32_t used = 0;
    // An id takes 4 bytes, so 7 / 4 leaves room for one whole id: 4 bytes are reported used and
    // the second of the device's two streams is left out.
    ASSERT_EQ(objectGetPropertyData(device, {kDevicePropertyStreams}, 0, nullptr, 7, &used, &one),
              kStatusOk);
    EXPECT_EQ(used, 4u);
    EXPECT_NE(one, kObjectUnknown);
}

// Counts the calls a buffer queue makes when its content changes. The queue gets this object's
// address as refCon, so the object must live as long as calls may come; the counter is atomic
// because they can come from another thread.
struct QueueEvents {
    std::atomic<int> altered{0};
    static void proc(ObjectID, void*, void* refCon)
    {
        ++static_cast<QueueEvents*>(refCon)->altered;
    }
};

TEST_F(ServiceTest, SinkFramesReachTheExtensionAndEveryReaderWithoutCopies)
{
    // A reader starts the output stream: the consumer count becomes 1.
    QueueEvents outputEvents;
    media::SimpleQueueRef outputQueue;
    ASSERT_EQ(
        streamCopyBufferQueue(streams.output, &QueueEvents::proc, &outputEvents, &outputQueue),
        kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    EXPECT_EQ(extension->device.consumers(), 1);
    EXPECT_EQ(consumerActive(), "1");

    // The application writes into the sink.
    QueueEvents sinkEvents;
    media::SimpleQueueRef sinkQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, &QueueEvents::proc, &sinkEvents, &sinkQueue),
              kStatusOk);
    ASSERT_EQ(sinkQueue->capacity(), kSinkQueueCapacity);
    ASSERT_EQ(deviceStartStream(device, streams.sink), kStatusOk);

    const auto pool = media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
    const auto buffer = pool->createPixelBuffer();
    // Marking the first and last byte lets the reader's side show that its mapping spans the whole
    // buffer.
    buffer->baseAddress()[0] = 0x11;
    buffer->baseAddress()[buffer->dataSize() - 1] = 0x22;
    // Descriptor numbers may differ on each side, but one inode means one piece of memory;
    // comparing inodes is how the test shows that no copy was made.
    const ino_t sentInode = inodeOf(buffer->fileDescriptor());
    const auto sample = makeSample(buffer);
    ASSERT_EQ(sinkQueue->enqueue(sample), kStatusOk);

    // Consumption is automatic by default, so the extension takes the frame by itself and forwards
    // it to its output stream.
    ASSERT_TRUE(extension->device.waitFor([&] { return extension->device.consumed() == 1; },
                                          std::chrono::milliseconds(5000)));
    const auto consumed = extension->device.lastConsumed();
    ASSERT_TRUE(consumed);
    EXPECT_EQ(inodeOf(consumed->imageBuffer()->fileDescriptor()), sentInode);
    EXPECT_EQ(consumed->duration(), media::MediaTime::make(1, 30));
    EXPECT_EQ(consumed->presentationTimeStamp(), sample->presentationTimeStamp());
    EXPECT_FALSE(consumed->decodeTimeStamp().isValid());
    // The sink queue counts a frame until word of its consumption is back, which can come after
    // consumed() changed, hence the wait.
    EXPECT_TRUE(eventually([&] { return sinkQueue->count() == 0 && sinkEvents.altered >= 1; }));

    ASSERT_TRUE(eventually([&] { return outputQueue->count() == 1; }));
    EXPECT_GE(outputEvents.altered.load(), 1);
    const auto received = outputQueue->dequeue();
    ASSERT_TRUE(received);
    const auto& picture = received->imageBuffer();
    EXPECT_EQ(inodeOf(picture->fileDescriptor()), sentInode);
    EXPECT_FALSE(picture->isWritable());
    EXPECT_EQ(picture->width(), 1920);
    EXPECT_EQ(picture->baseAddress()[0], 0x11);
    EXPECT_EQ(picture->baseAddress()[buffer->dataSize() - 1], 0x22);

    EXPECT_EQ(deviceStopStream(device, streams.output), kStatusOk);
    EXPECT_EQ(extension->device.consumers(), 0);
    EXPECT_EQ(consumerActive(), "0");
    EXPECT_EQ(deviceStopStream(device, streams.sink), kStatusOk);
}

TEST_F(ServiceTest, PooledBufferReturnsOnlyWhenEveryProcessLetGo)
{
    media::SimpleQueueRef outputQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.output, nullptr, nullptr, &outputQueue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    media::SimpleQueueRef sinkQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, nullptr, nullptr, &sinkQueue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.sink), kStatusOk);

    const auto pool = media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
    {
        // The scope ends the test's own references; from here on the sample lives just in the
        // queues and in the extension.
        auto buffer = pool->createPixelBuffer();
        ASSERT_EQ(sinkQueue->enqueue(makeSample(buffer)), kStatusOk);
    }
    ASSERT_TRUE(eventually([&] { return outputQueue->count() == 1; }));
    // The reader still holds the frame: the buffer must not be reused.
    extension->device.waitFor([&] { return extension->device.consumed() == 1; },
                              std::chrono::milliseconds(1000));
    // That something does not happen cannot be waited for; the pause gives a premature return time
    // to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool->buffersInUse(), 1u);

    auto frame = outputQueue->dequeue();
    frame.reset();
    // The extension's own last reference goes with the next frame it takes.
    {
        // This buffer is not from the pool, so it can push out the extension's last reference
        // without adding to the pool's count.
        auto other = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
        ASSERT_EQ(sinkQueue->enqueue(makeSample(other)), kStatusOk);
    }
    ASSERT_TRUE(eventually([&] { return outputQueue->count() == 1; }));
    outputQueue->reset();
    EXPECT_TRUE(eventually([&] { return pool->buffersInUse() == 0; }));
    EXPECT_EQ(pool->idleBuffers(), 1u);
}

TEST_F(ServiceTest, FullSinkQueueRefusesEnqueueUntilTheExtensionConsumes)
{
    // Switched off before the sink starts; otherwise the extension would drain the queue while the
    // loop fills it.
    extension->device.setAutomaticConsumption(false);
    media::SimpleQueueRef sinkQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, nullptr, nullptr, &sinkQueue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.sink), kStatusOk);

    const auto pool = media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
    for (int i = 0; i < kSinkQueueCapacity; ++i) {
        ASSERT_EQ(sinkQueue->enqueue(makeSample(pool->createPixelBuffer())), kStatusOk) << i;
    }
    EXPECT_EQ(sinkQueue->count(), kSinkQueueCapacity);
    // One frame beyond the capacity: refused at once instead of waiting for room.
    EXPECT_NE(sinkQueue->enqueue(makeSample(pool->createPixelBuffer())), kStatusOk);

    extension->device.consumeOnce();
    // One consume frees exactly one slot, so the count drops from the capacity to one less and a
    // single enqueue fits again.
    ASSERT_TRUE(eventually([&] { return sinkQueue->count() == kSinkQueueCapacity - 1; }));
    EXPECT_EQ(sinkQueue->enqueue(makeSample(pool->createPixelBuffer())), kStatusOk);
}

TEST_F(ServiceTest, SinkRefusesFramesWhileNotStarted)
{
    media::SimpleQueueRef sinkQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, nullptr, nullptr, &sinkQueue), kStatusOk);
    const auto buffer = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    // The queue can be had before the stream starts, but it takes nothing until deviceStartStream;
    // the refused frame leaves the count at 0.
    EXPECT_EQ(sinkQueue->enqueue(makeSample(buffer)), kStatusNotRunning);
    EXPECT_EQ(sinkQueue->count(), 0);
}

TEST_F(ServiceTest, StoppingTheSinkEndsTheOutstandingConsume)
{
    media::SimpleQueueRef sinkQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.sink, nullptr, nullptr, &sinkQueue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.sink), kStatusOk);
    // No frame was sent, so the consume the extension asked for at the start is still waiting; the
    // stop has to end it with a failure, or it would wait on.
    ASSERT_EQ(deviceStopStream(device, streams.sink), kStatusOk);
    EXPECT_TRUE(extension->device.waitFor([&] { return extension->device.failedConsumes() == 1; },
                                          std::chrono::milliseconds(5000)));
    EXPECT_EQ(extension->device.sink->stops.load(), 1);
}

TEST_F(ServiceTest, StartAndStopCountOncePerClient)
{
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    // The second start succeeds but never reaches the stream source, which sees one start; the
    // second stop below works the same way.
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    EXPECT_EQ(extension->device.output->starts.load(), 1);
    EXPECT_EQ(deviceStopStream(device, streams.output), kStatusOk);
    EXPECT_EQ(deviceStopStream(device, streams.output), kStatusOk);
    EXPECT_EQ(extension->device.output->stops.load(), 1);
    EXPECT_EQ(extension->device.consumers(), 0);
}

TEST_F(ServiceTest, RefusedAndFailedStartsReportNonZeroStatus)
{
    extension->device.output->isRefusingClients = true;
    EXPECT_EQ(deviceStartStream(device, streams.output), kStatusNotAuthorized);
    extension->device.output->isRefusingClients = false;
    extension->device.output->isFailingStart = true;
    EXPECT_EQ(deviceStartStream(device, streams.output), -42);
    // A failed start must not leave a consumer counted, nor mark this client as started, so that
    // the retry below really starts the stream.
    EXPECT_EQ(extension->device.consumers(), 0);
    extension->device.output->isFailingStart = false;
    EXPECT_EQ(deviceStartStream(device, streams.output), kStatusOk);
}

// Reads in the provider's own process. It counts samples without keeping a reference, so it never
// holds a pool buffer back.
class CountingReader : public OutputStreamReader {
public:
    void streamDidSendSampleBuffer(const media::SampleBufferRef&, StreamDiscontinuityFlags,
                                   std::uint64_t) override
    {
        ++received;
    }
    std::atomic<int> received{0};
};

TEST_F(ServiceTest, SlowReaderLosesFramesAndStallsNobody)
{
    // The remote reader never dequeues; an in-process reader takes everything.
    media::SimpleQueueRef slowQueue;
    ASSERT_EQ(streamCopyBufferQueue(streams.output, nullptr, nullptr, &slowQueue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    const auto fastReader = std::make_shared<CountingReader>();
    ASSERT_TRUE(extension->device.output->stream->attachReader(fastReader, nullptr));
    EXPECT_EQ(extension->device.consumers(), 2);

    const auto pool = media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
    const auto format =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, 1920, 1080);
    // Has to be at least kOutputQueueCapacity, as the slow queue must fill up below.
    constexpr int kFrames = 60;
    for (int i = 0; i < kFrames; ++i) {
        // A host time of 0 is not taken for an old one: these frames still fill the remote
        // reader's queue, whereas truly late ones are dropped, as the next test shows.
        extension->device.output->stream->sendSampleBuffer(makeSample(pool->createPixelBuffer()),
                                                           kStreamDiscontinuityNone, 0);
    }
    // Checked without waiting: delivery to an in-process reader is complete when sendSampleBuffer
    // returns.
    EXPECT_EQ(fastReader->received.load(), kFrames);
    EXPECT_TRUE(eventually([&] { return slowQueue->count() == kOutputQueueCapacity; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slowQueue->count(), kOutputQueueCapacity);

    extension->device.output->stream->detachReader(fastReader);
    EXPECT_EQ(extension->device.consumers(), 1);
}

TEST_F(ServiceTest, AFrameSentMoreThanASecondAgoIsNotHandedToTheReader)
{
    // What a reader finds in its socket after it could not read for a while:
    // frames sent long ago are released unseen; the live one is delivered.
    media::SimpleQueueRef queue;
    ASSERT_EQ(streamCopyBufferQueue(streams.output, nullptr, nullptr, &queue), kStatusOk);
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    const auto pool = media::PixelBufferPool::create({1920, 1080, media::kPixelFormat32BGRA, true});
    const std::uint64_t now = media::HostClock::nowNanoseconds();
    // The times are unsigned, so now - 3'000'000'000 would wrap to a huge value on a host clock
    // below three seconds.
    ASSERT_GT(now, 3'000'000'000u);
    auto& output = *extension->device.output->stream;
    output.sendSampleBuffer(makeSample(pool->createPixelBuffer()), kStreamDiscontinuityNone,
                            now - 3'000'000'000);
    output.sendSampleBuffer(makeSample(pool->createPixelBuffer()), kStreamDiscontinuityNone,
                            now - 1'500'000'000);
    // The clock is read again, so that time spent on the earlier frames does not make this one
    // look late.
    output.sendSampleBuffer(makeSample(pool->createPixelBuffer()), kStreamDiscontinuityNone,
                            media::HostClock::nowNanoseconds());

    // Frames arrive in the order they were sent: once the live one is there,
    // the late ones were already passed over.
    ASSERT_TRUE(eventually([&] { return queue->count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queue->count(), 1);
}

TEST_F(ServiceTest, SecondServiceDoesNotStealALiveSocket)
{
    TestExtension intruder("Intruder", Uuid::random());
    EXPECT_FALSE(intruder.serve({}, "io.orvello.test.Extension"));
    EXPECT_EQ(stringProperty(device, kObjectPropertyName), kDeviceName);
    EXPECT_EQ(devices().size(), 1u);
}

TEST_F(ServiceTest, ProvidersOfEverySocketAreListed)
{
    // A size unlike the fixture's 1920 by 1080 shows that the format read below belongs to this
    // provider.
    TestExtension other("Other Camera", Uuid::random(), 1280, 720);
    ASSERT_TRUE(other.serve({}, "io.orvello.test.Other"));
    const ObjectID otherDevice = findDevice("Other Camera");
    ASSERT_NE(otherDevice, kObjectUnknown);
    EXPECT_EQ(devices().size(), 2u);
    StreamFormatInfo format;
    std::uint32_t used = 0;
    ASSERT_EQ(objectGetPropertyData(streamsOf(otherDevice).output,
                                    {kStreamPropertyFormatDescription}, 0, nullptr, sizeof format,
                                    &used, &format),
              kStatusOk);
    EXPECT_EQ(format.width, 1280);
    EXPECT_EQ(format.height, 720);
}

TEST_F(ServiceTest, AnEntryLinkedToAnotherProvidersSocketListsThatProviderOnce)
{
    const auto socket = providerDirectory / "io.orvello.test.Extension.sock";
    // Sorted before the real name, and after it.
    for (const char* alias : {"a-alias.sock", "z-alias.sock"}) {
        // Both links lead to the fixture's socket, so three names reach one provider and the list
        // must still hold one device.
        std::filesystem::create_symlink(socket, providerDirectory / alias);
    }
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_NE(findDevice(kDeviceName), kObjectUnknown);
}

TEST_F(ServiceTest, ConcurrentFirstReadsSeeANewProvider)
{
    // Each round publishes a provider this process has not connected to yet
    // and lets two threads read the device list at the same moment.
    for (int round = 0; round < 5; ++round) {
        // Destroyed at the end of its round, so each round again expects two devices: the
        // fixture's and this one.
        TestExtension other("Concurrent " + std::to_string(round), Uuid::random());
        ASSERT_TRUE(other.serve({}, "io.orvello.test.Concurrent" + std::to_string(round)));
        std::atomic<bool> go{false};
        std::size_t seenA = 0;
        std::size_t seenB = 0;
        std::thread a([&] {
            // Both threads spin on the flag so that their calls overlap as closely as possible.
            // The results need no atomics: each is written by one thread and read after join().
            while (!go) {
            }
            seenA = devices().size();
        });
        std::thread b([&] {
            while (!go) {
            }
            seenB = devices().size();
        });
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(seenA, 2u) << "round " << round;
        EXPECT_EQ(seenB, 2u) << "round " << round;
    }
}

TEST_F(ServiceTest, StoppedProviderVanishesAndItsConnectionIsReportedLost)
{
    std::atomic<int> lost{0};
    // The handler refers to a local counter, so it is removed by its token before the test ends.
    const auto token = addProviderConnectionLostHandler([&lost] { ++lost; });
    Provider::stopService(extension->provider);
    EXPECT_TRUE(eventually([&] { return lost.load() >= 1; }));
    removeProviderConnectionLostHandler(token);
    EXPECT_TRUE(devices().empty());
    // Ids from the lost connection are dead: the property query finds nothing and a start is
    // refused as for an unknown object.
    EXPECT_FALSE(objectHasProperty(device, {kObjectPropertyName}));
    EXPECT_EQ(deviceStartStream(device, streams.output), kStatusBadObject);
}

TEST_F(ServiceTest, AProviderServedAgainIsNeverAnsweredForByItsOldConnection)
{
    // The delivery thread is held in a lost-connection handler, so it learns
    // of the restart only after the device list was asked for.
    TestExtension other("Other Camera", Uuid::random());
    ASSERT_TRUE(other.serve({}, "io.orvello.test.Other"));
    ASSERT_NE(findDevice("Other Camera"), kObjectUnknown);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> isHeld{false};
    // The first call blocks until the promise is set; exchange() lets later calls pass, since the
    // restart below causes another loss. The shared future is captured by copy, so the handler
    // keeps its own hold on the shared state.
    const auto token = addProviderConnectionLostHandler([&isHeld, released] {
        if (!isHeld.exchange(true)) {
            released.wait();
        }
    });
    Provider::stopService(other.provider);
    ASSERT_TRUE(eventually([&] { return isHeld.load(); }));

    // The old extension must be gone before the new one serves, as an identifier in use is
    // refused.
    extension.reset();
    extension = std::make_unique<TestExtension>(kDeviceName, kDeviceId);
    ASSERT_TRUE(extension->serve({}, "io.orvello.test.Extension"));
    // Run on its own thread because the lookup may have to wait for the held delivery thread,
    // which this thread has yet to release.
    auto found = std::async(std::launch::async, [] { return findDevice(kDeviceName); });
    // Gives the lookup time to run while the loss is still unprocessed, which is the case under
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    const ObjectID restarted = found.get();
    removeProviderConnectionLostHandler(token);

    ASSERT_NE(restarted, kObjectUnknown);
    // The same name and UUID, but a new connection and so a new id; the old id would mean that the
    // dead connection had answered.
    EXPECT_NE(restarted, device) << "the old connection's device";
    EXPECT_EQ(stringProperty(restarted, kObjectPropertyName), kDeviceName);
}

TEST_F(ServiceTest, StoppingTheServiceStopsEveryClientsStreams)
{
    ASSERT_EQ(deviceStartStream(device, streams.output), kStatusOk);
    EXPECT_EQ(extension->device.consumers(), 1);
    // Serving again from scratch drops every connection, this one included.
    Provider::stopService(extension->provider);
    // Checked without waiting: the streams are stopped by the time stopService returns, though the
    // client never stopped its own.
    EXPECT_EQ(extension->device.consumers(), 0);
    EXPECT_EQ(extension->providerSource.disconnects.load(), 1);
}

TEST_F(ServiceTest, RefusedClientSeesNoDevices)
{
    TestExtension picky("Picky Camera", Uuid::random());
    // Set before serving, so the first connection already meets the refusal.
    picky.providerSource.isRefusingClients = true;
    ASSERT_TRUE(picky.serve({}, "io.orvello.test.Picky"));
    EXPECT_EQ(findDevice("Picky Camera"), kObjectUnknown);
    EXPECT_NE(findDevice(kDeviceName), kObjectUnknown);
}

} // namespace
} // namespace orvello::cmio::test
