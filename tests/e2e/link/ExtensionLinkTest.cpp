// The application's sink connector, the real extension process and
// consumers, across processes on a private runtime directory per test.

#include "ExtensionProcess.h"
#include "LogCapture.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

namespace orvello {
namespace {

using namespace orvello::testing;

// Passes numbered frames from this process through a real extension process and back, and checks
// what happens when readers, writers or the extension itself stop or die. A test starts the
// extension, connects connector_ to its sink and reads the output with an OutputStreamConsumer;
// sendAndReceive() moves one frame along that path. Frames sent while nobody reads are dropped, so
// the consumer starts before the first frame that must arrive. numberedFrame() marks a frame so
// that the receiving side can check its order and content; it returns null when no buffer can be
// created.
media::PixelBufferRef numberedFrame(std::uint64_t number)
{
    auto frame = media::PixelBuffer::create(CommonConfig::defaultWidth, CommonConfig::defaultHeight,
                                            media::kPixelFormat32BGRA);
    if (frame) {
        fillFrame(*frame, number);
    }
    return frame;
}

class ExtensionLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no process is started
        // without a private directory.
        ASSERT_FALSE(runtime_.path().empty()) << "no private runtime directory";
    }

    void startExtension()
    {
        extension_ = testing::startExtension(runtime_.path());
        // Checked before the wait, to tell an extension that ended at once from one that runs but
        // publishes no camera.
        ASSERT_TRUE(extension_->isRunning()) << "the extension did not start";
        ASSERT_TRUE(waitForVirtualCamera())
            << "the extension did not publish its camera: " << extension_->standardError();
    }

    // Ends the extension with SIGTERM: it must exit with status 0, which
    // also means no sanitizer found anything in it.
    void expectCleanExit()
    {
        extension_->sendSignal(SIGTERM);
        const auto status = extension_->waitForExit(10s);
        // Has to come before the status is dereferenced: after a timeout there is none.
        ASSERT_TRUE(status) << "the extension did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << extension_->standardError();
    }

    // Sends the frame and waits for the consumer to receive it.
    void sendAndReceive(std::uint64_t number, OutputStreamConsumer& consumer)
    {
        const auto frame = numberedFrame(number);
        ASSERT_TRUE(frame);
        // Sent once, without a retry. Each call takes its frame out again before the next is sent,
        // so a full queue is no excuse for a refusal here.
        ASSERT_TRUE(connector_.send(frame)) << "frame " << number;
        const media::SampleBufferRef received = consumer.nextFrame();
        ASSERT_TRUE(received) << "frame " << number << " did not arrive";
        const media::PixelBufferRef& pixels = received->imageBuffer();
        ASSERT_TRUE(pixels);
        ASSERT_EQ(frameNumber(*pixels), number) << "frames arrive in order";
        ASSERT_TRUE(isFrameIntact(*pixels, number)) << "frame " << number << " changed on the way";
        // The content has already matched; this catches a copy with the same pixels.
        ASSERT_EQ(bufferIdentity(*pixels), bufferIdentity(*frame)) << "the same memory, not a copy";
        ASSERT_EQ(received->duration(), media::MediaTime::make(1, 30));
        ASSERT_TRUE(received->presentationTimeStamp().isValid());
    }

    // Members are destroyed in reverse order: the connector, the extension, the log capture and
    // last the directory that the processes use.
    RuntimeDirectory runtime_;
    LogCapture log_;
    std::unique_ptr<ChildProcess> extension_;
    ExtensionSinkConnector connector_;
};

TEST_F(ExtensionLinkTest, ThreeHundredFramesArriveUnchangedAndInOrder)
{
    startExtension();
    OutputStreamConsumer consumer;
    ASSERT_TRUE(consumer.start());
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    EXPECT_TRUE(log_.hasConnectorLine(
        LogLevel::Info, "Sink connected: device " + std::to_string(connector_.deviceID()) +
                            ", stream " + std::to_string(connector_.streamID())));

    for (std::uint64_t number = 0; number < 300; ++number) {
        sendAndReceive(number, consumer);
        // A failed ASSERT in sendAndReceive() returns from that helper alone, so the loop has to
        // stop itself. Otherwise one lost frame would be followed by a wait and a failure for each
        // later number.
        if (HasFatalFailure()) {
            return;
        }
    }

    // Frames 0 to 299 make 300. The log lines below count frames too, so frame 0 is logged as 1
    // and frame 299 as 300.
    EXPECT_EQ(connector_.sentFrameCount(), 300);
    EXPECT_TRUE(log_.hasConnectorLine(LogLevel::Info, "Frames accepted by sink queue: 1"));
    EXPECT_TRUE(log_.hasConnectorLine(LogLevel::Info, "Frames accepted by sink queue: 300"));
    connector_.disconnect();
    consumer.stop();
    // Asked before SIGTERM is sent, since an extension that had already exited with status 0 would
    // pass expectCleanExit() as well.
    EXPECT_TRUE(extension_->isRunning());
    expectCleanExit();
}

TEST_F(ExtensionLinkTest, WithoutAReaderFramesAreTakenAndDropped)
{
    startExtension();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));

    // The extension keeps draining the sink, so the queue never fills up.
    for (std::uint64_t number = 0; number < 30; ++number) {
        const auto frame = numberedFrame(number);
        // A refused frame is offered again for up to 5 s. A queue that is full for a moment
        // passes; one that is never drained fails.
        ASSERT_TRUE(waitUntil([&] { return connector_.send(frame); }, 5s)) << "frame " << number;
    }
    connector_.disconnect();
    expectCleanExit();
}

TEST_F(ExtensionLinkTest, ConsumerActiveFollowsTheReaders)
{
    startExtension();
    // Builds a predicate for waitUntil(). The comparison is between optionals, so a property that
    // cannot be read matches neither "0" nor "1".
    const auto isValue = [](const char* expected) {
        return [expected] {
            return readConsumerActive() == std::optional<std::string>(expected);
        };
    };
    EXPECT_EQ(readConsumerActive(), "0");
    // The connector is never connected in this test: the query has to work without a sink
    // connection.
    EXPECT_EQ(connector_.queryConsumerState(), VirtualCameraDemand::idle);

    // A reader in this process.
    {
        OutputStreamConsumer consumer;
        ASSERT_TRUE(consumer.start());
        EXPECT_TRUE(waitUntil(isValue("1"), 10s));
        EXPECT_EQ(connector_.queryConsumerState(), VirtualCameraDemand::streaming);
        consumer.stop();
        EXPECT_TRUE(waitUntil(isValue("0"), 10s));
    }

    // Two reader processes: one ends normally, the other is killed.
    ChildProcess first(ORVELLO_CAMERA_VIEW_PATH, {"read", "--seconds", "60"}, runtime_.path());
    ASSERT_TRUE(waitUntil(isValue("1"), 10s)) << first.standardError();
    ChildProcess second(ORVELLO_CAMERA_VIEW_PATH, {"read", "--seconds", "60"}, runtime_.path());
    // The property is already "1" because of the first reader, so it cannot show that the second
    // has started. Its printed text does.
    ASSERT_TRUE(waitUntil(
        [&] { return second.standardOutput().find("Reading") != std::string::npos; }, 10s))
        << second.standardError();

    first.sendSignal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(10s)) << "the reader ignores SIGTERM";
    // Going from two readers to one must leave the value at "1"; it may fall to "0" when the last
    // one goes.
    EXPECT_EQ(readConsumerActive(), "1") << "the second reader still reads";

    // SIGKILL gives the reader no chance to stop its stream, so the extension has to notice the
    // loss itself.
    second.sendSignal(SIGKILL);
    ASSERT_TRUE(second.waitForExit(10s));
    EXPECT_TRUE(waitUntil(isValue("0"), 10s)) << "a killed reader's stream is stopped";
    EXPECT_EQ(connector_.queryConsumerState(), VirtualCameraDemand::idle);
    expectCleanExit();
}

TEST_F(ExtensionLinkTest, ConnectFailsWhenNoExtensionRuns)
{
    EXPECT_FALSE(connector_.connect("Orvello Camera"));

    EXPECT_FALSE(connector_.isConnected());
    EXPECT_TRUE(log_.hasConnectorLine(LogLevel::Error, "Virtual camera device not found"));
    EXPECT_EQ(connector_.queryConsumerState(), VirtualCameraDemand::unavailable);
    EXPECT_FALSE(connector_.send(numberedFrame(0)));
}

TEST_F(ExtensionLinkTest, TheConnectorReconnectsAfterTheExtensionRestarts)
{
    startExtension();
    ASSERT_TRUE(connector_.connect("Orvello Camera"));
    {
        OutputStreamConsumer consumer;
        ASSERT_TRUE(consumer.start());
        sendAndReceive(1, consumer);
        if (HasFatalFailure()) {
            return;
        }
    }

    extension_->sendSignal(SIGKILL);
    ASSERT_TRUE(extension_->waitForExit(10s));

    // The frame path notices through failing sends, disconnects and retries.
    const auto frame = numberedFrame(2);
    // Polled, because sends just after the kill may still be accepted.
    EXPECT_TRUE(waitUntil([&] { return !connector_.send(frame); }, 10s)) << "sends keep succeeding";
    connector_.disconnect();
    // Without this, an earlier error line could satisfy the check after the next connect.
    log_.clear();
    EXPECT_FALSE(connector_.connect("Orvello Camera"));
    EXPECT_TRUE(log_.hasConnectorLine(LogLevel::Error, "Virtual camera device not found"));

    startExtension();
    ASSERT_TRUE(waitUntil([&] { return connector_.connect("Orvello Camera"); }, 10s));
    OutputStreamConsumer consumer;
    ASSERT_TRUE(consumer.start());
    // Numbers from 10 on differ from the 1 and 2 used before the restart, so a leftover frame
    // would fail the order check.
    for (std::uint64_t number = 10; number < 20; ++number) {
        sendAndReceive(number, consumer);
        if (HasFatalFailure()) {
            return;
        }
    }
    // Frames 10 to 19 make 10; a count carried over from the first connection would be higher.
    EXPECT_EQ(connector_.sentFrameCount(), 10) << "counting starts again at the new connection";
    connector_.disconnect();
    expectCleanExit();
}

TEST_F(ExtensionLinkTest, AKilledWriterLeavesTheSinkToTheNextOne)
{
    startExtension();
    {
        ChildProcess writer(ORVELLO_SINK_WRITER_PATH, {}, runtime_.path());
        ASSERT_TRUE(waitUntil(
            [&] { return writer.standardOutput().find("connected") != std::string::npos; }, 10s))
            << writer.standardError();
        std::this_thread::sleep_for(200ms);
        writer.sendSignal(SIGKILL);
        ASSERT_TRUE(writer.waitForExit(10s));
    }

    // The extension neither spins on the dead writer's sink...
    const double cpuBefore = cpuSeconds(extension_->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds(extension_->pid()) - cpuBefore, 0.5)
        << "the extension keeps a processor busy";

    // ...nor keeps the sink for it: the next writer's frames flow.
    ASSERT_TRUE(waitUntil([&] { return connector_.connect("Orvello Camera"); }, 10s));
    OutputStreamConsumer consumer;
    ASSERT_TRUE(consumer.start());
    for (std::uint64_t number = 100; number < 110; ++number) {
        sendAndReceive(number, consumer);
        if (HasFatalFailure()) {
            return;
        }
    }
    connector_.disconnect();
    expectCleanExit();
}

// Adds the signal number as a parameter. The tests of ExtensionLinkTest are not repeated for it.
class ExtensionStopSignalTest : public ExtensionLinkTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(ExtensionStopSignalTest, EndsCleanlyAndWithdrawsItsSocket)
{
    startExtension();
    const auto socket =
        runtime_.path() / "camera-providers" / "io.orvello.MiranoApp.Extension.sock";
    // Shows that the path is the right one; with a wrong path, the check after the exit would pass
    // without proving anything.
    EXPECT_TRUE(std::filesystem::exists(socket));

    extension_->sendSignal(GetParam());
    const auto status = extension_->waitForExit(10s);

    ASSERT_TRUE(status) << "the extension did not end";
    // A signal left to its default action would end the process without an exit status, so this
    // shows that the extension handles it.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    // Kept short, because a wait for something that must not appear takes its full time.
    EXPECT_FALSE(waitForVirtualCamera(100ms));
}

INSTANTIATE_TEST_SUITE_P(Signals, ExtensionStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& testCase) {
                             // Anything but SIGTERM is named SIGINT. A further signal in the list
                             // needs its own name here, since test names must be unique.
                             return testCase.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(ExtensionLinkTest, ASecondInstanceDoesNotStart)
{
    startExtension();

    // Uses the same runtime directory as the first instance, which is what makes the two collide.
    ChildProcess second(ORVELLO_EXTENSION_PATH, {}, runtime_.path());
    const auto status = second.waitForExit(10s);

    ASSERT_TRUE(status);
    // It has to give up by itself with an error status; a crash would not count.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(second.standardError().find("Failed to start the camera extension service"),
              std::string::npos)
        << second.standardError();
    EXPECT_TRUE(extension_->isRunning()) << "the first instance keeps serving";
    EXPECT_TRUE(waitForVirtualCamera(1s));
}

TEST_F(ExtensionLinkTest, WithoutARuntimeDirectoryTheExtensionDoesNotStart)
{
    // The directory is still passed, as the place for the child's output, so its error text can be
    // read below.
    ChildProcess extension(ORVELLO_EXTENSION_PATH, {}, runtime_.path(),
                           /*removeRuntimeDirectory=*/true);
    const auto status = extension.waitForExit(10s);

    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(extension.standardError().find("Failed to start the camera extension service"),
              std::string::npos)
        << extension.standardError();
}

} // namespace
} // namespace orvello
