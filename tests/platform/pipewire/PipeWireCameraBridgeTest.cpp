/*
 * Drives the camera bridge through a fake PipeWire connection and a fake device stream, without a
 * daemon or a camera. A test makes the connection report node states; the bridge reacts on a
 * thread of its own by attaching or detaching its reader, and frames given to that reader come
 * back to the connection. Because the reaction is asynchronous, tests wait for a state or a
 * counter before they assert on it. Both fakes guard their data with a mutex, since the test, the
 * bridge and the reporting thread all reach them.
 */
#include "pipewire/PipeWireCameraBridge.h"

#include "LogCapture.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "media/VideoFormatDescription.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvello;
using namespace orvello::pipewire;
using namespace std::chrono_literals;
using State = PipeWireCameraBridge::State;

namespace {

// Polls about once a millisecond on the calling thread. The predicate runs before the deadline is
// looked at, so it is tried at least once even with a zero timeout, and a condition that is
// already true returns without sleeping.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A PipeWire daemon that may be absent, and the node's stream as the test
// drives it. Reports come from a thread of their own, like PipeWire's loop.
class FakeConnection final : public PipeWireConnection {
public:
    bool open(ConnectionListener& listener, std::string* reason) override
    {
        std::lock_guard lock(mutex_);
        // Counted and timed before the daemon check, so refused attempts show up in opens() and
        // openTimes() as well.
        ++opens_;
        openTimes_.push_back(std::chrono::steady_clock::now());
        if (!isDaemonRunning_) {
            *reason = "no PipeWire daemon answers";
            return false;
        }
        listener_ = &listener;
        return true;
    }
    void close() override
    {
        std::lock_guard lock(mutex_);
        // Only a close that ends an open connection counts. After nothing but refused opens,
        // closes() stays 0 however often close() is called.
        if (listener_ != nullptr) {
            ++closes_;
        }
        listener_ = nullptr;
    }
    void publishFrame(const media::SampleBufferRef& sampleBuffer) override
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(sampleBuffer);
    }

    void setDaemonRunning(bool running)
    {
        std::lock_guard lock(mutex_);
        isDaemonRunning_ = running;
    }
    // The node reports a state, from a thread that is not the bridge's.
    // Returns once the report was made; whether a node was open to make it.
    bool report(NodeState state)
    {
        bool wasOpen = false;
        // The listener is called with mutex_ held, so the pointer cannot be cleared by close()
        // during the call. It also means the listener must not call back into this object on the
        // same thread, as the mutex is not recursive; calls from the bridge's thread wait until
        // the report is through. Lost does not clear listener_ here: that is left to close().
        std::thread loop([&] {
            std::lock_guard lock(mutex_);
            if (listener_ != nullptr) {
                wasOpen = true;
                listener_->nodeStateChanged(state, state == NodeState::Lost ? "gone" : "");
            }
        });
        loop.join();
        return wasOpen;
    }
    int opens() const
    {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    std::vector<std::chrono::steady_clock::time_point> openTimes() const
    {
        std::lock_guard lock(mutex_);
        return openTimes_;
    }
    int closes() const
    {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool isOpen() const
    {
        std::lock_guard lock(mutex_);
        return listener_ != nullptr;
    }
    std::size_t frameCount() const
    {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    bool isDaemonRunning_ = true;
    ConnectionListener* listener_ = nullptr;
    int opens_ = 0;
    std::vector<std::chrono::steady_clock::time_point> openTimes_;
    int closes_ = 0;
    std::vector<media::SampleBufferRef> frames_;
};

// The device's output stream: counts the reader as a consumer while attached.
class FakeAttachment final : public ReaderAttachment {
public:
    bool attach(const std::shared_ptr<cmio::OutputStreamReader>& reader,
                std::string* reason) override
    {
        std::unique_lock lock(mutex_);
        attachThread_ = std::this_thread::get_id();
        // Recorded before the wait below, so a test can see that an attach has begun while it is
        // still blocked. Refused attaches are counted too.
        ++attaches_;
        // The wait gives up the mutex, which lets release() and the counters be called while an
        // attach is held.
        changed_.wait(lock, [&] { return !isHeld_; });
        // Checked after the wait, so a refusal set during a hold still applies. A refused reader
        // is neither stored nor counted as a consumer.
        if (isRefusing_) {
            *reason = "refused";
            return false;
        }
        reader_ = reader;
        ++consumers_;
        return true;
    }
    void detach(const std::shared_ptr<cmio::OutputStreamReader>& reader) override
    {
        std::lock_guard lock(mutex_);
        // The reader given back has to be the one that was attached; a detach without an attach
        // fails here as well, unless it passes null.
        EXPECT_EQ(reader, reader_);
        ++detaches_;
        --consumers_;
        reader_.reset();
    }

    // attach() blocks until release(), as a stream start on a busy queue does.
    void hold()
    {
        std::lock_guard lock(mutex_);
        isHeld_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            isHeld_ = false;
        }
        changed_.notify_all();
    }
    void setRefusing(bool refusing)
    {
        std::lock_guard lock(mutex_);
        isRefusing_ = refusing;
    }
    int consumers() const
    {
        std::lock_guard lock(mutex_);
        return consumers_;
    }
    int attaches() const
    {
        std::lock_guard lock(mutex_);
        return attaches_;
    }
    int detaches() const
    {
        std::lock_guard lock(mutex_);
        return detaches_;
    }
    std::thread::id attachThread() const
    {
        std::lock_guard lock(mutex_);
        return attachThread_;
    }
    std::shared_ptr<cmio::OutputStreamReader> reader() const
    {
        std::lock_guard lock(mutex_);
        return reader_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool isHeld_ = false;
    bool isRefusing_ = false;
    int consumers_ = 0;
    int attaches_ = 0;
    int detaches_ = 0;
    std::thread::id attachThread_;
    std::shared_ptr<cmio::OutputStreamReader> reader_;
};

class PipeWireCameraBridgeTest : public ::testing::Test {
protected:
    // The options are the first and the longest retry delay; the short defaults keep reconnects
    // within a few milliseconds. The bridge owns the attachment, so stream_ is a borrowed pointer
    // that is valid only as long as this bridge_ lives.
    void makeBridge(PipeWireCameraBridge::Options options = {1ms, 8ms})
    {
        auto attachment = std::make_unique<FakeAttachment>();
        stream_ = attachment.get();
        bridge_ =
            std::make_unique<PipeWireCameraBridge>(connection_, std::move(attachment), options);
    }
    bool waitForState(State state)
    {
        return waitUntil([&] { return bridge_->state() == state; });
    }
    // Counts matching lines since the fixture was built, not occurrences within a line. The log is
    // not cleared between the steps of a test, so expected counts add up.
    std::size_t linesContaining(const std::string& text) const
    {
        std::size_t count = 0;
        for (const auto& line : log_.lines()) {
            if (line.message.find(text) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    orvello::testing::LogCapture log_;
    std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
    FakeAttachment* stream_ = nullptr;
    // Declared last and therefore destroyed first, while the connection and the log capture it may
    // still use are alive.
    std::unique_ptr<PipeWireCameraBridge> bridge_;
};

} // namespace

TEST_F(PipeWireCameraBridgeTest, ConsumerPresenceAttachesAndDetachesTheReader)
{
    struct Case {
        const char* name;
        std::vector<NodeState> reports;
        int attaches;
        int detaches;
        State finalState;
    };
    const Case cases[] = {
        {"first consumer", {NodeState::Streaming}, 1, 0, State::Streaming},
        {"consumer leaves", {NodeState::Streaming, NodeState::Paused}, 1, 1, State::Published},
        {"streaming twice is one reader",
         {NodeState::Streaming, NodeState::Streaming},
         1,
         0,
         State::Streaming},
        {"paused without a consumer", {NodeState::Paused}, 0, 0, State::Published},
        {"comes back",
         {NodeState::Streaming, NodeState::Paused, NodeState::Streaming},
         2,
         1,
         State::Streaming},
        // A lost daemon detaches; the reconnected node starts paused.
        {"daemon lost mid-stream", {NodeState::Streaming, NodeState::Lost}, 1, 1, State::Published},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection and bridge for each case, so the counters start at zero. The
        // connection must be replaced first, because makeBridge() hands the current one to the
        // bridge.
        connection_ = std::make_shared<FakeConnection>();
        makeBridge();
        bridge_->start();
        ASSERT_TRUE(waitForState(State::Published));
        for (const NodeState report : c.reports) {
            // Read before the report: the retry delay is only a millisecond, so a count taken
            // afterwards could already include the reconnect.
            const int opensBefore = connection_->opens();
            ASSERT_TRUE(connection_->report(report));
            if (report == NodeState::Lost) {
                // A new open is awaited before the state, so that Published is known to follow a
                // reconnect attempt and not to be left from before the loss.
                ASSERT_TRUE(waitUntil([&] { return connection_->opens() > opensBefore; }));
                ASSERT_TRUE(waitForState(State::Published));
            } else if (report == NodeState::Streaming) {
                ASSERT_TRUE(waitForState(State::Streaming));
            } else {
                ASSERT_TRUE(waitForState(State::Published));
            }
        }
        EXPECT_TRUE(waitForState(c.finalState));
        // The counters are compared before stop(), which detaches a reader that is still attached
        // and would change them.
        EXPECT_EQ(stream_->attaches(), c.attaches);
        EXPECT_EQ(stream_->detaches(), c.detaches);
        EXPECT_EQ(stream_->consumers(), c.finalState == State::Streaming ? 1 : 0);

        bridge_->stop();
        EXPECT_EQ(bridge_->state(), State::Stopped);
        EXPECT_EQ(stream_->consumers(), 0) << "stop detaches the reader";
        EXPECT_FALSE(connection_->isOpen()) << "stop closes the connection";
        // Destroys the attachment too, so stream_ dangles from here until the next makeBridge().
        bridge_.reset();
    }
}

TEST_F(PipeWireCameraBridgeTest, AttachingBlocksTheBridgeThreadNotPipeWiresLoop)
{
    makeBridge();
    bridge_->start();
    ASSERT_TRUE(waitForState(State::Published));
    // Set before the report, or the attach could be over before there is anything to hold it.
    stream_->hold();

    // The report returns although the attach it causes cannot finish yet.
    auto reported =
        std::async(std::launch::async, [&] { return connection_->report(NodeState::Streaming); });
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reported.get());
    // The report has returned, but the bridge's thread may not have reached attach() yet, so the
    // count is awaited.
    ASSERT_TRUE(waitUntil([&] { return stream_->attaches() == 1; }));
    EXPECT_NE(stream_->attachThread(), std::this_thread::get_id());
    // Streaming is entered when the attach succeeds, not when the node asks for it.
    EXPECT_EQ(bridge_->state(), State::Published);

    stream_->release();
    EXPECT_TRUE(waitForState(State::Streaming));
    EXPECT_EQ(stream_->consumers(), 1);
}

TEST_F(PipeWireCameraBridgeTest, WithoutADaemonSaysSoOnceAndConnectsWhenItAppears)
{
    connection_->setDaemonRunning(false);
    makeBridge({1ms, 4ms});
    bridge_->start();
    ASSERT_TRUE(waitForState(State::WaitingForPipeWire));
    // Six attempts mean at least five failures behind the first one, each a chance to log the same
    // line again.
    ASSERT_TRUE(waitUntil([&] { return connection_->opens() >= 6; }));
    EXPECT_EQ(linesContaining("PipeWire is not available"), 1u);
    EXPECT_EQ(stream_->attaches(), 0);

    connection_->setDaemonRunning(true);
    ASSERT_TRUE(waitForState(State::Published));
    EXPECT_EQ(linesContaining("published as the PipeWire node \"orvello-camera\""), 1u);

    // The daemon restarts: one line for the loss, none for the failed
    // attempts of the same outage, then it is published again.
    connection_->setDaemonRunning(false);
    ASSERT_TRUE(connection_->report(NodeState::Lost));
    ASSERT_TRUE(waitForState(State::WaitingForPipeWire));
    const int opensDuringOutage = connection_->opens();
    // Three more attempts within this outage, so that the counts below cover repeated failures.
    ASSERT_TRUE(waitUntil([&] { return connection_->opens() >= opensDuringOutage + 3; }));
    EXPECT_EQ(linesContaining("PipeWire node was lost (gone)"), 1u);
    // Still the single line from the start of the test: the second outage has added none.
    EXPECT_EQ(linesContaining("PipeWire is not available"), 1u);
    connection_->setDaemonRunning(true);
    EXPECT_TRUE(waitForState(State::Published));
    // One line from the first connection and one from this reconnect.
    EXPECT_EQ(linesContaining("published as the PipeWire node"), 2u);
}

TEST_F(PipeWireCameraBridgeTest, RetriesBackOffWhileNoDaemonAnswers)
{
    connection_->setDaemonRunning(false);
    // 20, 40, 80 ms between attempts. A wait never ends early, however busy
    // the machine, so each gap is at least its delay; a fixed 20 ms retry
    // would leave the later gaps near 20 ms.
    makeBridge({20ms, 1000ms});
    bridge_->start();
    // Four attempts enclose the three gaps compared below, at least 20 + 40 + 80 = 140 ms in all.
    // The ceiling of 1000 ms is not reached.
    ASSERT_TRUE(waitUntil([&] { return connection_->opens() >= 4; }));
    const auto times = connection_->openTimes();
    const std::chrono::milliseconds delays[] = {20ms, 40ms, 80ms};
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        // Index 0 is the gap between attempts 1 and 2, hence i + 2 in the message. One millisecond
        // of tolerance is allowed below the nominal delay.
        EXPECT_GE(times[i + 1] - times[i], delays[i] - 1ms) << "before attempt " << i + 2;
    }
}

TEST_F(PipeWireCameraBridgeTest, ARefusedAttachIsReportedAndTriedAgainWithTheNextConsumer)
{
    makeBridge();
    bridge_->start();
    ASSERT_TRUE(waitForState(State::Published));
    stream_->setRefusing(true);
    ASSERT_TRUE(connection_->report(NodeState::Streaming));
    ASSERT_TRUE(waitUntil([&] { return stream_->attaches() == 1; }));
    // The attach counter rises before the refusal is returned, so the log line needs a wait of its
    // own.
    EXPECT_TRUE(
        waitUntil([&] { return linesContaining("cannot read Orvello Camera: refused") == 1; }));
    EXPECT_EQ(bridge_->state(), State::Published);
    // The consumer leaves, which makes the next Streaming report count as a new consumer and
    // brings the second attempt.
    ASSERT_TRUE(connection_->report(NodeState::Paused));
    EXPECT_EQ(stream_->detaches(), 0) << "nothing was attached";

    stream_->setRefusing(false);
    ASSERT_TRUE(connection_->report(NodeState::Streaming));
    EXPECT_TRUE(waitForState(State::Streaming));
    EXPECT_EQ(stream_->consumers(), 1);
}

TEST_F(PipeWireCameraBridgeTest, TheAttachedReaderHandsEveryFrameToTheNode)
{
    makeBridge();
    bridge_->start();
    ASSERT_TRUE(waitForState(State::Published));
    ASSERT_TRUE(connection_->report(NodeState::Streaming));
    ASSERT_TRUE(waitForState(State::Streaming));
    const auto reader = stream_->reader();
    ASSERT_TRUE(reader);

    auto format = media::VideoFormatDescription::create(media::kPixelFormat32BGRA, 64, 32);
    media::SampleBufferRef sample;
    ASSERT_EQ(media::SampleBuffer::createForImageBuffer(
                  media::PixelBuffer::create(64, 32, media::kPixelFormat32BGRA), true, format,
                  {media::MediaTime::make(1, 30), media::MediaTime::make(0, 30),
                   media::MediaTime::invalid()},
                  &sample),
              media::kStatusOk);
    // The same sample three times: each delivery has to count, with no merging of equal buffers.
    for (int i = 0; i < 3; ++i) {
        reader->streamDidSendSampleBuffer(sample, {}, 0);
    }
    // Read without waiting, so the reader must have passed each frame on before its call returned.
    EXPECT_EQ(connection_->frameCount(), 3u);
}

TEST_F(PipeWireCameraBridgeTest, StartAndStopAreIdempotentAndStopWorksWhileWaiting)
{
    connection_->setDaemonRunning(false);
    makeBridge({1ms, 1000ms});
    bridge_->stop(); // never started
    bridge_->start();
    bridge_->start();
    ASSERT_TRUE(waitForState(State::WaitingForPipeWire));
    // stop() must not wait for the next attempt, up to a second away.
    const auto before = std::chrono::steady_clock::now();
    bridge_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
    bridge_->stop();
    EXPECT_EQ(bridge_->state(), State::Stopped);
    // No open ever succeeded, so there was no connection to close.
    EXPECT_EQ(connection_->closes(), 0);
}
