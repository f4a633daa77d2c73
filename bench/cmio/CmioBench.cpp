// Camera device service benchmark.
//
// Runs itself a second time as a minimal forwarding provider (one device,
// a sink stream and an output stream, each frame taken from the sink sent
// on at once) on a private runtime directory. This process is the
// application writing 1920 x 1080 BGRA frames into the sink and the consumer
// reading the output stream. Prints:
//   - latency from enqueue to the consumer's queue-altered callback, p50 and
//     p99, at 30 frames per second;
//   - the highest sustained frame rate with the sink kept full;
//   - CPU time per frame in the provider process;
//   - the memfd identity (st_ino) on the sending side, in the provider and
//     on the receiving side: one inode means no frame was copied.
#include "cmio/StringRef.h"
#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "cmio/provider/Device.h"
#include "cmio/provider/DeviceSource.h"
#include "cmio/provider/Provider.h"
#include "cmio/provider/ProviderSource.h"
#include "cmio/provider/Stream.h"
#include "cmio/provider/StreamSource.h"
#include "media/HostClock.h"
#include "media/PixelBufferPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace orvello;
using namespace orvello::cmio;

namespace {

// One binary plays both roles: main runs the provider when given --provider, and otherwise
// runBench starts that provider as a child and measures it. A frame is stamped with host time in
// makeSample, enters the sink queue, is forwarded by ForwardingDevice::consume and ends in
// Consumer::queueAltered, which subtracts the stamp from the current time. The provider's own
// counters come back as custom device properties. The phases depend on their order: ready line,
// stream start, warm-up, paced latency run, burst, teardown.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const char* const kDeviceName = "Bench Camera";
const char* const kExtensionId = "io.orvello.bench.Provider";
// The four characters after "4cc_" are the selector that runBench passes to integerProperty, such
// as "cpun", so the two spellings have to change together.
const ExtensionProperty kCpuProperty = "4cc_cpun_glob_0000";    // provider CPU time, ns
const ExtensionProperty kFramesProperty = "4cc_frmc_glob_0000"; // frames forwarded
const ExtensionProperty kInodeProperty = "4cc_inod_glob_0000";  // st_ino of the last frame

std::int64_t processCpuNanoseconds()
{
    // This clock adds up the CPU time of all threads in the process, so only the difference
    // between two readings is meaningful.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// ---------------------------------------------------------------------------
// The provider process

class ForwardingDevice;

// Serves both directions. direction_ decides whether starting and stopping adjusts the consumer
// count or turns the sink's consume loop on and off. The device owns its two streams, so the
// reference back to it stays valid.
class BenchStream : public StreamSource {
public:
    BenchStream(ForwardingDevice& device, StreamDirection direction, StreamFormatRef format)
        : device_(device), direction_(direction), format_(std::move(format))
    {
    }
    std::vector<StreamFormatRef> formats() override { return {format_}; }
    PropertySet availableProperties() override { return {}; }
    std::optional<StreamProperties> streamPropertiesForProperties(const PropertySet&,
                                                                  ExtensionError*) override
    {
        return StreamProperties();
    }
    bool setStreamProperties(const StreamProperties&, ExtensionError*) override { return true; }
    bool authorizedToStartStreamForClient(const ClientRef& client) override
    {
        std::lock_guard lock(clientLock_);
        // startStream receives no client, so the one authorized here is kept for it. The sink
        // needs it to know whose samples to consume, which requires authorization to come before
        // the start.
        client_ = client;
        return true;
    }
    bool startStream(ExtensionError*) override;
    bool stopStream(ExtensionError*) override;

    // Filled in after construction, because Stream::create itself needs this object as its source.
    StreamRef stream;

private:
    ForwardingDevice& device_;
    StreamDirection direction_;
    StreamFormatRef format_;
    std::mutex clientLock_;
    ClientRef client_;
};

class ForwardingDevice : public DeviceSource {
public:
    ForwardingDevice()
    {
        device = Device::create(kDeviceName, Uuid::random(), std::nullopt, *this);
        const auto format = StreamFormat::create(
            media::VideoFormatDescription::create(media::kPixelFormat32BGRA, kWidth, kHeight),
            media::MediaTime::make(1, 30), media::MediaTime::make(1, 30));
        // Both streams use the same format, so a sample taken from the sink can go out on the
        // output unchanged.
        output = std::make_unique<BenchStream>(*this, StreamDirection::Source, format);
        sink = std::make_unique<BenchStream>(*this, StreamDirection::Sink, format);
        output->stream = Stream::create("Bench Stream", Uuid::random(), StreamDirection::Source,
                                        StreamClockType::HostTime, *output);
        sink->stream = Stream::create("Bench Sink", Uuid::random(), StreamDirection::Sink,
                                      StreamClockType::HostTime, *sink);
        device->addStream(output->stream, nullptr);
        device->addStream(sink->stream, nullptr);
    }

    PropertySet availableProperties() override
    {
        return {kCpuProperty, kFramesProperty, kInodeProperty};
    }
    std::optional<DeviceProperties> devicePropertiesForProperties(const PropertySet&,
                                                                  ExtensionError*) override
    {
        DeviceProperties answer;
        // All three values are read afresh for each query, whichever properties were asked for.
        // The CPU figure therefore belongs to the moment of the query.
        answer.setPropertyState(PropertyState(processCpuNanoseconds()), kCpuProperty);
        answer.setPropertyState(PropertyState(std::int64_t(forwarded.load())), kFramesProperty);
        answer.setPropertyState(PropertyState(std::int64_t(lastInode.load())), kInodeProperty);
        return answer;
    }
    bool setDeviceProperties(const DeviceProperties&, ExtensionError*) override { return true; }

    void startSink(const ClientRef& client)
    {
        // Must be set before consume, because the handler asks for another sample only while the
        // flag is true.
        isSinkStarted = true;
        consume(client);
    }

    // Each call asks for one sample, and the handler calls consume again, which forms the
    // forwarding loop. An empty delivery is not counted but still asks for the next sample, so it
    // does not end the loop.
    void consume(const ClientRef& client)
    {
        sink->stream->consumeSampleBufferFromClient(
            client, [this, client](media::SampleBufferRef sample, std::uint64_t,
                                   StreamDiscontinuityFlags, bool, std::optional<ExtensionError>) {
                if (sample) {
                    // The inode number identifies the memfd behind the buffer. fstat reads only
                    // metadata, so the pixels are not touched.
                    struct stat info {};
                    fstat(sample->imageBuffer()->fileDescriptor(), &info);
                    lastInode = std::uint64_t(info.st_ino);
                    // Without a started output stream the sample is dropped, yet it still counts
                    // as forwarded below.
                    if (consumers.load() > 0) {
                        // The same sample is passed on with its presentation time untouched, and
                        // the consumer's latency calculation relies on that. The host time given
                        // here is a separate argument.
                        output->stream->sendSampleBuffer(sample, kStreamDiscontinuityNone,
                                                         media::HostClock::nowNanoseconds());
                    }
                    ++forwarded;
                }
                if (isSinkStarted) {
                    consume(client);
                }
            });
    }

    DeviceRef device;
    std::unique_ptr<BenchStream> output;
    std::unique_ptr<BenchStream> sink;
    // The counters and the flag are atomic because the stream callbacks, the sample handler and
    // property queries use them without a common lock.
    std::atomic<int> consumers{0};
    std::atomic<bool> isSinkStarted{false};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> lastInode{0};
};

bool BenchStream::startStream(ExtensionError*)
{
    if (direction_ == StreamDirection::Source) {
        ++device_.consumers;
    } else {
        // The client is copied out so that clientLock_ is released before consuming starts.
        ClientRef client;
        {
            std::lock_guard lock(clientLock_);
            client = client_;
        }
        device_.startSink(client);
    }
    return true;
}

bool BenchStream::stopStream(ExtensionError*)
{
    if (direction_ == StreamDirection::Source) {
        --device_.consumers;
    } else {
        // This only clears the flag. A request already outstanding still runs its handler once,
        // and the loop ends there.
        device_.isSinkStarted = false;
    }
    return true;
}

// Accepts every client and offers no properties of its own; the benchmark's counters belong to the
// device.
class BenchProvider : public ProviderSource {
public:
    bool connectClient(const ClientRef&, ExtensionError*) override { return true; }
    void disconnectClient(const ClientRef&) override {}
    PropertySet availableProperties() override { return {}; }
    std::optional<ProviderProperties> providerPropertiesForProperties(const PropertySet&,
                                                                      ExtensionError*) override
    {
        return ProviderProperties();
    }
    bool setProviderProperties(const ProviderProperties&, ExtensionError*) override { return true; }
};

int runProvider()
{
    // These locals are registered by reference and stay alive because the loop below never
    // returns.
    BenchProvider source;
    ForwardingDevice device;
    const auto provider = Provider::create(source);
    if (!provider->addDevice(device.device, nullptr) ||
        !Provider::startService(provider, {kExtensionId, {}})) {
        return 2;
    }
    // Printed only once the service has started, since the parent waits for this output before
    // looking for the device. The flush is needed because stdout is a pipe here and would
    // otherwise hold the line in its buffer.
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        // pause returns after a handled signal, hence the loop. The parent ends this process with
        // SIGKILL.
        pause();
    }
}

// ---------------------------------------------------------------------------
// The application and consumer

const HardwareView& hardware()
{
    // Built on the first call, which runBench makes only after it has set XDG_RUNTIME_DIR and seen
    // the provider's ready line.
    static const HardwareView view(*HardwareCalls::system());
    return view;
}

// The array reference accepts only five chars, a four-character code and its terminator, so a
// literal of another length fails to compile. A property that cannot be read gives nullopt, which
// the callers turn into 0.
std::optional<std::int64_t> integerProperty(ObjectID device, const char (&selector)[5])
{
    // Custom property values come as handles of their kind.
    const auto handle = hardware().value(device, globalProperty(fourCharCode(selector)));
    return handle ? valueInteger(handle->get()) : std::nullopt;
}

// What the consumer's callback records, on the delivery thread.
struct Consumer {
    // Set through the pointer given to streamCopyBufferQueue. The callback uses it without taking
    // the lock.
    media::SimpleQueueRef queue;
    std::mutex lock; // guards the fields below
    std::condition_variable arrived;
    std::vector<double> latenciesMs;
    std::uint64_t received = 0;
    std::uint64_t lastInode = 0;
    bool isRecordingLatency = false;

    static void queueAltered(ObjectID, void*, void* refCon)
    {
        auto& self = *static_cast<Consumer*>(refCon);
        // Taken once before draining, so the cost of fstat and of waiting for the lock is not
        // added to the latencies.
        const std::uint64_t now = media::HostClock::nowNanoseconds();
        // One callback may find several samples waiting, so the queue is drained until dequeue
        // returns nothing.
        while (const auto sample = self.queue->dequeue()) {
            const auto sent = std::uint64_t(sample->presentationTimeStamp().nanoseconds());
            struct stat info {};
            fstat(sample->imageBuffer()->fileDescriptor(), &info);
            std::lock_guard guard(self.lock);
            if (self.isRecordingLatency) {
                // Both times are host clock nanoseconds: sent at 5,000,000 and seen at 5,800,000
                // gives 0.8 ms.
                self.latenciesMs.push_back(double(now - sent) / 1e6);
            }
            ++self.received;
            self.lastInode = std::uint64_t(info.st_ino);
            // Wakes the burst loop, which waits here when it gets no buffer or the sink refuses a
            // frame.
            self.arrived.notify_all();
        }
    }
};

media::SampleBufferRef makeSample(const media::PixelBufferRef& buffer,
                                  const media::VideoFormatDescriptionRef& format)
{
    // The presentation time doubles as the send time for the latency, so a sample has to be made
    // right before it is enqueued.
    const media::SampleTimingInfo timing{media::MediaTime::make(1, 30), media::HostClock::now(),
                                         media::MediaTime::invalid()};
    media::SampleBufferRef sample;
    media::SampleBuffer::createForImageBuffer(buffer, true, format, timing, &sample);
    return sample;
}

// Takes its values by copy because it sorts them. The nearest rank is chosen: with 300 values and
// p = 0.99, 0.99 * 299 + 0.5 = 296.51, so index 296. An empty list gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

int runBench(const char* self, int seconds, int burstSeconds)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/orvello-cmio-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path runtime = pattern;
    // Set before the fork so that the child inherits it and both processes use the same private
    // directory.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    int pipeFds[2];
    // Close-on-exec shuts both original descriptors in the child when it execs. The copy dup2
    // makes on stdout does not inherit the flag and survives.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execl(self, self, "--provider", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which should
        // run only there.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early ends the pipe: poll returns,
    // read gives 0, and the start fails at once instead of after the 10 s limit.
    close(pipeFds[1]);
    char ready[16] = {};
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0 || read(pipeFds[0], ready, sizeof ready - 1) <= 0) {
        std::fprintf(stderr, "the provider process did not start\n");
        kill(child, SIGKILL);
        return 1;
    }

    ObjectID device = kObjectUnknown;
    // The scan does not stop at a match, so the last device with this name wins. If none matches,
    // device stays kObjectUnknown and the check below fails.
    for (const ObjectID candidate : hardware().devices().valueOr(std::vector<ObjectID>{})) {
        const auto name = hardware().name(candidate);
        if (name && *name == kDeviceName) {
            device = candidate;
        }
    }
    const ObjectID sinkStream = hardware().firstStream(device, StreamRole::Sink);
    const ObjectID outputStream = hardware().firstStream(device, StreamRole::Output);
    Consumer consumer;
    media::SimpleQueueRef sink;
    // The output stream starts before the sink, so the provider already counts a consumer when the
    // first frame arrives; otherwise it would drop that frame. The chain stops at the first call
    // that fails.
    if (device == kObjectUnknown ||
        streamCopyBufferQueue(outputStream, &Consumer::queueAltered, &consumer, &consumer.queue) !=
            kStatusOk ||
        deviceStartStream(device, outputStream) != kStatusOk ||
        streamCopyBufferQueue(sinkStream, nullptr, nullptr, &sink) != kStatusOk ||
        deviceStartStream(device, sinkStream) != kStatusOk) {
        std::fprintf(stderr, "cannot reach the provider's streams\n");
        kill(child, SIGKILL);
        return 1;
    }

    const auto pool =
        media::PixelBufferPool::create({kWidth, kHeight, media::kPixelFormat32BGRA, true});
    const auto format =
        media::VideoFormatDescription::create(media::kPixelFormat32BGRA, kWidth, kHeight);
    std::uint64_t sentInode = 0;

    // Warm-up: every pool buffer has crossed once before measuring.
    for (int i = 0; i < 30; ++i) {
        const auto buffer = pool->createPixelBuffer();
        sink->enqueue(makeSample(buffer, format));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // 1. Latency at 30 frames per second.
    {
        std::lock_guard guard(consumer.lock);
        // Set only after the warm-up, so that those frames leave no latency values.
        consumer.isRecordingLatency = true;
    }
    // Read before the first paced frame, so the later subtraction removes start-up and warm-up
    // from the CPU time and the frame count.
    const std::int64_t cpuBefore = integerProperty(device, "cpun").value_or(0);
    const std::int64_t framesBefore = integerProperty(device, "frmc").value_or(0);
    const int frames = seconds * 30;
    int refused = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // The deadline advances from the previous deadline and not from the current time, so a
        // late frame shortens the next sleep and delays do not add up.
        next += std::chrono::microseconds(33333);
        const auto buffer = pool->createPixelBuffer();
        struct stat info {};
        fstat(buffer->fileDescriptor(), &info);
        // Overwritten for each frame, so it ends as the inode of the last one, which is what the
        // provider and the consumer report too.
        sentInode = std::uint64_t(info.st_ino);
        // Changes the start of the picture from frame to frame. It happens before makeSample takes
        // the time, so the write is not part of the latency.
        std::memset(buffer->baseAddress(), i & 0xff, 64);
        if (sink->enqueue(makeSample(buffer, format)) != kStatusOk) {
            // A refused frame is counted and not retried, so the pacing holds.
            ++refused;
        }
        std::this_thread::sleep_until(next);
    }
    // Gives the last frames time to cross before the counters and results are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t cpuAfter = integerProperty(device, "cpun").value_or(0);
    const std::int64_t framesAfter = integerProperty(device, "frmc").value_or(0);
    const std::int64_t providerInode = integerProperty(device, "inod").value_or(0);
    std::vector<double> latencies;
    std::uint64_t receivedInode = 0;
    {
        std::lock_guard guard(consumer.lock);
        // Stops recording before the burst, whose queueing delays would otherwise mix with the
        // paced latencies.
        consumer.isRecordingLatency = false;
        latencies = consumer.latenciesMs;
        receivedInode = consumer.lastInode;
    }

    // 2. Highest sustained rate: the sink is kept full for a while.
    std::uint64_t receivedBefore;
    {
        std::lock_guard guard(consumer.lock);
        // The received count runs from the warm-up on, so the burst is measured as a difference.
        receivedBefore = consumer.received;
    }
    const auto burstStart = std::chrono::steady_clock::now();
    const auto burstEnd = burstStart + std::chrono::seconds(burstSeconds);
    std::uint64_t burstSent = 0;
    while (std::chrono::steady_clock::now() < burstEnd) {
        const auto buffer = pool->createPixelBuffer();
        if (buffer && sink->enqueue(makeSample(buffer, format)) == kStatusOk) {
            ++burstSent;
        } else {
            std::unique_lock guard(consumer.lock);
            // With no free buffer or a full sink, this waits for a delivery instead of spinning.
            // The wait needs no condition: after a timeout or a spurious wake the loop simply
            // tries again.
            consumer.arrived.wait_for(guard, std::chrono::milliseconds(1));
        }
    }
    // The real duration is measured because the last turn can run past burstEnd.
    const double burstElapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count();
    std::uint64_t burstReceived;
    {
        std::lock_guard guard(consumer.lock);
        // Only frames that have arrived by now count; those still on their way appear in burstSent
        // alone.
        burstReceived = consumer.received - receivedBefore;
    }

    deviceStopStream(device, sinkStream);
    deviceStopStream(device, outputStream);
    kill(child, SIGKILL);
    // Waits until the child is really gone, so it no longer uses the runtime directory when that
    // is removed.
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(runtime);

    // Frames forwarded between the two counter readings. For example, 30,000,000 ns of CPU over
    // 300 frames prints as 100.0 us per frame, and no frames print as 0.0.
    const std::int64_t forwarded = framesAfter - framesBefore;
    std::printf("camera device service, %dx%d BGRA, provider in its own process, nproc %u\n",
                kWidth, kHeight, std::thread::hardware_concurrency());
    std::printf("  30 fps for %d s: %d frames sent, %zu received, %d refused by the sink\n",
                seconds, frames, latencies.size(), refused);
    std::printf("  latency enqueue -> consumer callback: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
                "(target p99 <= 2 ms)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    std::printf("  provider CPU per frame: %.1f us (%lld frames forwarded)\n",
                forwarded > 0 ? double(cpuAfter - cpuBefore) / double(forwarded) / 1000.0 : 0.0,
                static_cast<long long>(forwarded));
    std::printf("  sustained rate with a full sink: %.0f frames/s received (%.0f sent) over %.1f s "
                "(target >= 300)\n",
                double(burstReceived) / burstElapsed, double(burstSent) / burstElapsed,
                burstElapsed);
    std::printf(
        "  memfd identity: sent st_ino %llu, provider st_ino %lld, received st_ino %llu -> %s\n",
        static_cast<unsigned long long>(sentInode), static_cast<long long>(providerInode),
        static_cast<unsigned long long>(receivedInode),
        std::uint64_t(providerInode) == sentInode && receivedInode == sentInode
            ? "zero copy"
            : "DIFFERENT (copied?)");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    int burstSeconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--provider") {
            return runProvider();
        }
        if (argument == "--seconds" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and max raises that and negative values
            // to 1. An option without a value falls through to the usage message.
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--burst-seconds" && i + 1 < argc) {
            burstSeconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--burst-seconds N]\n", argv[0]);
            return 1;
        }
    }
    // This path names the running binary whatever the working directory or argv[0], so the child
    // runs the same program.
    return runBench("/proc/self/exe", seconds, burstSeconds);
}
