// A real PipeWire client reads Orvello Camera: GStreamer's pipewiresrc finds
// the node by name, its arrival alone starts the camera (the application
// sees the consumer through the consumer-active property), the frames it
// gets hold the framed face, and its leaving stops the camera again. With
// caps for each format and size the node offers, pipewiresrc reads frames
// of that format with the reference frame's colours; consumers that link
// while one streams share its format.

#include "ExtensionProcess.h"
#include "link/ExtensionSinkConnector.h"
#include "media/PixelBufferPool.h"
#include "pipewire/NodeFrameFormat.h"
#include "pipewire/PipeWireCameraNode.h"
#include "shared/CommonConfig.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace orvello;
using namespace orvello::testing;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif

bool exitedCleanly(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The CPU the process used per second over the given time.
double cpuRate(pid_t pid, std::chrono::milliseconds window)
{
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(window);
    return (cpuSeconds(pid) - before) / std::chrono::duration<double>(window).count();
}

class GStreamerClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kIsSanitized) {
            GTEST_SKIP() << "the real-client test runs once, in the default build";
        }
        for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-cli",
                                 "gst-launch-1.0", "gst-inspect-1.0"}) {
            if (!findProgram(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
            }
        }
        if (!std::filesystem::exists(std::filesystem::path(ORVELLO_MODEL_DIR) /
                                     "face_detection_short_range.tflite")) {
            GTEST_SKIP() << "the face models are not installed (scripts/setup installs them)";
        }
        output_ = std::filesystem::temp_directory_path() /
                  ("orvello-pipewire-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(output_ / "config");
        {
            ChildProcess inspect(*findProgram("gst-inspect-1.0"), {"pipewiresrc"}, output_);
            if (!exitedCleanly(inspect.waitForExit(20s))) {
                GTEST_SKIP() << "GStreamer has no pipewiresrc (gstreamer1.0-pipewire)";
            }
        }

        // A private PipeWire session that lives as long as the test.
        const auto environmentFile = output_ / "session.env";
        session_ = std::make_unique<ChildProcess>(
            ORVELLO_SESSION_SCRIPT,
            std::vector<std::string>{"sh", "-c",
                                     "printf '%s\\n%s\\n' \"$XDG_RUNTIME_DIR\" "
                                     "\"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" "
                                     "\"$0\" && exec sleep 100000",
                                     environmentFile.string()},
            output_);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(environmentFile); }, 20s))
            << session_->standardError();
        std::ifstream environment(environmentFile);
        std::string runtimeDirectory;
        std::string busAddress;
        std::getline(environment, runtimeDirectory);
        std::getline(environment, busAddress);
        setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (output_ / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    void TearDown() override
    {
        client_.reset();
        app_.reset();
        demo_.reset();
        extension_.reset();
        if (session_) {
            // The session ends its daemons on SIGTERM; SIGKILL would leave them.
            session_->sendSignal(SIGTERM);
            session_->waitForExit(10s);
            session_.reset();
        }
        if (!output_.empty() && !HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(output_, ignored);
        }
    }

    bool isNodePublished()
    {
        ChildProcess list(*findProgram("pw-cli"), {"ls", "Node"}, output_);
        if (!exitedCleanly(list.waitForExit(10s))) {
            return false;
        }
        return list.standardOutput().find("node.name = \"" + std::string(pipewire::kNodeName) +
                                          "\"") != std::string::npos;
    }

    // A reader that runs until it is ended.
    std::unique_ptr<ChildProcess> startReader()
    {
        return std::make_unique<ChildProcess>(
            *findProgram("gst-launch-1.0"),
            std::vector<std::string>{"-q", "pipewiresrc",
                                     "target-object=" + std::string(pipewire::kNodeName),
                                     "stream-properties=props,media.type=Video", "!", "fakesink"},
            output_);
    }

    std::filesystem::path output_;
    std::unique_ptr<ChildProcess> session_;
    std::unique_ptr<ChildProcess> extension_;
    std::unique_ptr<ChildProcess> demo_;
    std::unique_ptr<ChildProcess> app_;
    std::unique_ptr<ChildProcess> client_;
};

} // namespace

TEST_F(GStreamerClientTest, TheClientsArrivalStartsTheCameraAndItsFramesHoldTheFace)
{
    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s)) << extension_->standardError();
    demo_ = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{},
                                           output_);
    app_ = std::make_unique<ChildProcess>(ORVELLO_APP_PATH, std::vector<std::string>{}, output_);
    ASSERT_TRUE(app_->isRunning());

    // Nobody reads Orvello Camera: no demand, the camera stays off.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(readConsumerActive(), "0");
    ASSERT_TRUE(demo_->isRunning()) << demo_->standardError();

    // The client, as a program would start it: by the node's name. It keeps
    // two frames a second of four seconds: the demo person leaves the picture
    // for two seconds of every loop.
    const auto frames = output_ / "frame-%03d.png";
    client_ = std::make_unique<ChildProcess>(
        *findProgram("gst-launch-1.0"),
        std::vector<std::string>{
            "-q", "pipewiresrc", "target-object=" + std::string(pipewire::kNodeName),
            "num-buffers=120", "stream-properties=props,media.type=Video", "!", "videorate", "!",
            "video/x-raw,framerate=2/1", "!", "videoconvert", "!", "pngenc", "compression-level=1",
            "!", "multifilesink", "location=" + frames.string()},
        output_);
    ASSERT_TRUE(waitUntil([] { return readConsumerActive() == "1"; }, 5s))
        << client_->standardError() << extension_->standardError();
    // The application sees the consumer at its next poll and starts the camera.
    std::this_thread::sleep_for(1500ms);
    const double streamingRate = cpuRate(app_->pid(), 2s);

    const auto status = client_->waitForExit(60s);
    ASSERT_TRUE(exitedCleanly(status)) << client_->standardError();
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(output_)) {
        if (entry.path().filename().string().starts_with("frame-")) {
            written.push_back(entry.path());
        }
    }
    ASSERT_GE(written.size(), 2u) << client_->standardError();
    std::sort(written.begin(), written.end());

    // The frames are the framed picture of the demo camera's person.
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    std::optional<Rect> face;
    for (const auto& path : written) {
        const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
        ASSERT_EQ(bgr.cols, pipewire::kWidth) << path;
        ASSERT_EQ(bgr.rows, pipewire::kHeight) << path;
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        vision::FaceRectanglesRequest request;
        handler.perform({&request}, bgra);
        if (!request.results().empty()) {
            face = request.results().front().boundingBox;
        }
    }
    // Where the face sits depends on the moment of the demo loop and the
    // framing's glide (the pipeline's own tests check the framing); here it
    // must be there.
    ASSERT_TRUE(face) << "no face in any of " << written.size() << " frames";
    EXPECT_GT(face->height, 0.1);

    // The client left: the node is paused, the reader detached at once...
    EXPECT_TRUE(waitUntil([] { return readConsumerActive() == "0"; }, 2s));
    // ...and the application stops the camera once the reader has stayed
    // away for its hold (3 s after the poll that saw it leave): its frame
    // processing (face analysis, framing) ends.
    std::this_thread::sleep_for(5500ms);
    const double stoppedRate = cpuRate(app_->pid(), 2s);
    EXPECT_GT(streamingRate, 0.02) << "the camera did not run for the client";
    EXPECT_LT(stoppedRate, streamingRate / 3) << "the camera kept running";
    RecordProperty("appCpuStreaming", std::to_string(streamingRate));
    RecordProperty("appCpuStopped", std::to_string(stoppedRate));
    EXPECT_TRUE(app_->isRunning());
}

TEST_F(GStreamerClientTest, PipeWireGoingAwayDetachesTheReaderAndTheNodeReturnsWithIt)
{
    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s)) << extension_->standardError();
    client_ = startReader();
    ASSERT_TRUE(waitUntil([] { return readConsumerActive() == "1"; }, 5s))
        << client_->standardError();

    // The daemon dies mid-stream (as on a crash): the reader is detached and
    // the extension serves on.
    const pid_t daemon = childNamed(session_->pid(), "pipewire");
    const pid_t sessionManager = childNamed(session_->pid(), "wireplumber");
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
    if (sessionManager > 0) {
        ::kill(sessionManager, SIGTERM);
    }
    EXPECT_TRUE(waitUntil([] { return readConsumerActive() == "0"; }, 3s));
    EXPECT_TRUE(extension_->isRunning());
    client_.reset();

    // PipeWire comes back: the node is published again and readable.
    ChildProcess restarted(*findProgram("pipewire"), {}, output_);
    ASSERT_TRUE(waitUntil(
        [] {
            return std::filesystem::exists(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
                                           "pipewire-0");
        },
        5s));
    ChildProcess manager(*findProgram("wireplumber"), {}, output_);
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 15s)) << extension_->standardError();
    client_ = startReader();
    EXPECT_TRUE(waitUntil([] { return readConsumerActive() == "1"; }, 10s))
        << client_->standardError();
    client_.reset();
    EXPECT_TRUE(waitUntil([] { return readConsumerActive() == "0"; }, 3s));
    const std::string log = extension_->standardError();
    EXPECT_NE(log.find("The PipeWire node was lost"), std::string::npos) << log;
}

// `orvello --check` asks the real PipeWire registry: in this session the
// daemon answers, the camera node is published, and a reader that links to
// it is named.
TEST_F(GStreamerClientTest, TheCheckSaysPipeWireAndTheNodeAreFineAndNamesTheReader)
{
    const auto check = [&] {
        ChildProcess run(ORVELLO_APP_PATH, {"--check"}, output_);
        const auto status = run.waitForExit(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << run.standardError();
        return run.standardOutput();
    };
    const std::string without = check();
    EXPECT_NE(without.find("PROBLEM Orvello Camera on PipeWire: PipeWire has no node"),
              std::string::npos)
        << without;

    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s)) << extension_->standardError();
    const std::string published = check();
    EXPECT_NE(published.find("OK      PipeWire: PipeWire "), std::string::npos) << published;
    EXPECT_NE(published.find("OK      Orvello Camera on PipeWire: node \"orvello-camera\""),
              std::string::npos)
        << published;
    EXPECT_NE(published.find("NOTE    Readers on PipeWire: no program reads"), std::string::npos)
        << published;

    EXPECT_NE(published.find("NOTE    Camera in Orvello: Orvello is not running"),
              std::string::npos)
        << published;

    // The running application answers the check's question for its camera.
    demo_ = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{},
                                           output_);
    app_ = std::make_unique<ChildProcess>(ORVELLO_APP_PATH, std::vector<std::string>{}, output_);
    client_ = startReader();
    ASSERT_TRUE(waitUntil([] { return readConsumerActive() == "1"; }, 5s))
        << client_->standardError();
    std::string reading;
    EXPECT_TRUE(waitUntil(
        [&] {
            reading = check();
            return reading.find("NOTE    Camera in Orvello: Orvello uses \"") !=
                       std::string::npos &&
                   reading.find(", capturing now.") != std::string::npos;
        },
        20s))
        << reading << app_->standardError();
    EXPECT_NE(reading.find("NOTE    Readers on PipeWire: reading now: gst-launch-1.0"),
              std::string::npos)
        << reading;
    RecordProperty("checkReport", reading);
}

// With the desktop's Camera portal in the session, `orvello --check` finds
// it on the session bus and says which version answers.
TEST(SystemCheckPortalTest, TheCheckFindsTheCameraPortal)
{
    if (kIsSanitized) {
        GTEST_SKIP() << "the real-session test runs once, in the default build";
    }
    for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "Xvfb", "gdbus"}) {
        if (!findProgram(tool)) {
            GTEST_SKIP() << tool << " is not installed (the browser stage's packages)";
        }
    }
    for (const char* piece :
         {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk",
          "/usr/libexec/xdg-permission-store"}) {
        if (::access(piece, X_OK) != 0) {
            GTEST_SKIP() << piece << " is not installed (tests/browser/debian-packages.txt)";
        }
    }
    const auto output = std::filesystem::temp_directory_path() /
                        ("orvello-check-portal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(output);
    ChildProcess run(ORVELLO_SESSION_SCRIPT, {ORVELLO_PORTAL_SCRIPT, ORVELLO_APP_PATH, "--check"},
                     output);
    const auto status = run.waitForExit(90s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << run.standardError();
    const std::string report = run.standardOutput();
    EXPECT_NE(report.find("OK      Camera portal: org.freedesktop.portal.Camera version "),
              std::string::npos)
        << report << run.standardError();
    std::error_code ignored;
    std::filesystem::remove_all(output, ignored);
}

#ifdef ORVELLO_PRESENCE_CLIENT_PATH
namespace {

// How often the application's capture control started the camera: its debug
// line "capture state idle -> starting" (ORVELLO_DEBUG=1).
int cameraStarts(const std::string& log)
{
    int starts = 0;
    for (std::size_t at = log.find("-> starting"); at != std::string::npos;
         at = log.find("-> starting", at + 1)) {
        ++starts;
    }
    return starts;
}

struct ReaderLog {
    struct Frame {
        long long milliseconds;
        bool isPicture;
    };
    std::vector<Frame> frames;
    long long disconnectedAt = -1;
    long long connectedAt = -1;
};

ReaderLog parseReaderLog(const std::string& text)
{
    ReaderLog log;
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        long long milliseconds = 0;
        lines >> milliseconds;
        if (word == "frame") {
            std::string kind;
            lines >> kind;
            log.frames.push_back({milliseconds, kind == "picture"});
        } else if (word == "disconnect") {
            log.disconnectedAt = milliseconds;
        } else if (word == "connect") {
            log.connectedAt = milliseconds;
        }
    }
    return log;
}

} // namespace

// Programs probe cameras over and over: they list the node and enumerate its
// formats (every 750 ms here, for 30 s), and one sets a link up that runs
// but never takes a buffer. None of them is a reader: the consumer-active
// property stays "0" and the application never starts the camera.
TEST_F(GStreamerClientTest, ProbesAndALinkThatTakesNoBufferNeverStartTheCamera)
{
    setenv("ORVELLO_DEBUG", "1", 1);
    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s)) << extension_->standardError();
    demo_ = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{},
                                           output_);
    app_ = std::make_unique<ChildProcess>(ORVELLO_APP_PATH, std::vector<std::string>{}, output_);
    unsetenv("ORVELLO_DEBUG");
    ASSERT_TRUE(app_->isRunning());
    std::this_thread::sleep_for(1500ms);

    ChildProcess holder(ORVELLO_PRESENCE_CLIENT_PATH, {"hold", "33"}, output_);
    const auto monitor = findProgram("gst-device-monitor-1.0");
    int probes = 0;
    int formatsSeen = 0;
    int consumerSamples = 0;
    int activeSamples = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const auto next = std::chrono::steady_clock::now() + 750ms;
        // Every fourth probe is GStreamer's device monitor where installed.
        if (monitor && probes % 4 == 3) {
            ChildProcess probe(*monitor, {"Video/Source"}, output_);
            probe.waitForExit(5s);
        } else {
            ChildProcess probe(ORVELLO_PRESENCE_CLIENT_PATH, {"probe"}, output_);
            probe.waitForExit(5s);
            // "formats N": the node lists one entry per format and size range.
            const std::string said = probe.standardOutput();
            const auto at = said.find("formats ");
            formatsSeen += at != std::string::npos && std::atoi(said.c_str() + at + 8) > 0 ? 1 : 0;
        }
        ++probes;
        while (std::chrono::steady_clock::now() < next) {
            ++consumerSamples;
            activeSamples += readConsumerActive() == std::optional<std::string>("1") ? 1 : 0;
            std::this_thread::sleep_for(50ms);
        }
    }
    // The application's last poll of the probing has been handled.
    std::this_thread::sleep_for(1500ms);
    const int starts = cameraStarts(app_->standardError());
    EXPECT_TRUE(holder.isRunning()) << holder.standardError();
    EXPECT_GT(formatsSeen, probes / 2) << "the probes did not see the node's format";
    EXPECT_EQ(activeSamples, 0) << "of " << consumerSamples << " samples";
    EXPECT_EQ(starts, 0) << app_->standardError();
    RecordProperty("probes", probes);
    RecordProperty("cameraStarts", starts);
    std::printf("presence: %d probes in 30 s (a link taking no buffer throughout): consumer "
                "active in %d of %d samples, camera started %d times\n",
                probes, activeSamples, consumerSamples, starts);
}

// A consumer that disconnects and connects again within a second (a program
// changing its camera settings) finds the camera running: its pictures go on
// right after it is back, and the application did not stop and start the
// camera.
TEST_F(GStreamerClientTest, AConsumerThatReconnectsWithinASecondKeepsTheCameraRunning)
{
    setenv("ORVELLO_DEBUG", "1", 1);
    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s)) << extension_->standardError();
    demo_ = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{},
                                           output_);
    app_ = std::make_unique<ChildProcess>(ORVELLO_APP_PATH, std::vector<std::string>{}, output_);
    unsetenv("ORVELLO_DEBUG");
    ASSERT_TRUE(app_->isRunning());
    std::this_thread::sleep_for(1500ms);

    constexpr long long kAwayMilliseconds = 800;
    ChildProcess reader(
        ORVELLO_PRESENCE_CLIENT_PATH,
        {"read", "16", "--reconnect-after", "8", "--away", std::to_string(kAwayMilliseconds)},
        output_);
    ASSERT_TRUE(exitedCleanly(reader.waitForExit(40s))) << reader.standardError();
    const ReaderLog log = parseReaderLog(reader.standardOutput());
    ASSERT_GE(log.connectedAt, 0) << reader.standardOutput();

    const auto firstPictureAfter = [&](long long since) -> std::optional<long long> {
        for (const auto& frame : log.frames) {
            if (frame.isPicture && frame.milliseconds >= since) {
                return frame.milliseconds;
            }
        }
        return std::nullopt;
    };
    std::optional<long long> lastPictureBefore;
    int picturesAfter = 0;
    for (const auto& frame : log.frames) {
        if (frame.isPicture && frame.milliseconds <= log.disconnectedAt) {
            lastPictureBefore = frame.milliseconds;
        }
        if (frame.isPicture && frame.milliseconds >= log.connectedAt) {
            ++picturesAfter;
        }
    }
    const auto firstStart = firstPictureAfter(0);
    const auto firstBack = firstPictureAfter(log.connectedAt);
    ASSERT_TRUE(firstStart && lastPictureBefore) << reader.standardOutput();
    ASSERT_TRUE(firstBack) << "no picture after the reconnection";
    const long long backAfter = *firstBack - log.connectedAt;
    // Frames the reader missed beyond the time it was away, at 30 per second.
    const long long gap = *firstBack - *lastPictureBefore;
    const long long lost = std::max<long long>(0, (gap - kAwayMilliseconds) * 30 / 1000 - 1);
    const int starts = cameraStarts(app_->standardError());
    EXPECT_EQ(starts, 1) << "the camera was stopped and started again\n" << app_->standardError();
    EXPECT_LT(backAfter, 700) << "pictures came " << backAfter << " ms after the reconnection";
    EXPECT_GT(picturesAfter, 90) << "the pictures did not go on after the reconnection";
    RecordProperty("firstPictureMs", int(*firstStart));
    RecordProperty("backAfterMs", int(backAfter));
    RecordProperty("framesLost", int(lost));
    RecordProperty("cameraStarts", starts);
    std::printf("presence: first picture %lld ms after the first connection (camera start); "
                "away %lld ms, pictures again %lld ms after reconnecting, %lld frames lost beyond "
                "the time away, %d pictures in the %lld ms after; camera started %d times\n",
                *firstStart, kAwayMilliseconds, backAfter, lost, picturesAfter,
                16000 - log.connectedAt, starts);
}
#endif

namespace {

using pipewire::NodeFrameFormat;
using pipewire::NodeFrameLayout;
using pipewire::NodePixelFormat;

struct Rgb {
    int r, g, b;
};

// The frame sent: eight vertical bars, the outer two what 4:3 crops away.
constexpr std::array<Rgb, 8> kBars{{
    {230, 20, 20},
    {235, 235, 235},
    {12, 12, 12},
    {30, 200, 40},
    {40, 50, 220},
    {240, 210, 30},
    {128, 128, 128},
    {200, 30, 200},
}};

void fillBars(media::PixelBuffer& frame)
{
    const int barWidth = frame.width() / int(kBars.size());
    for (int y = 0; y < frame.height(); ++y) {
        std::uint8_t* row = frame.baseAddress() + std::size_t(y) * frame.bytesPerRow();
        for (int x = 0; x < frame.width(); ++x) {
            const Rgb& c = kBars[std::size_t(std::min(x / barWidth, int(kBars.size()) - 1))];
            row[x * 4 + 0] = std::uint8_t(c.b);
            row[x * 4 + 1] = std::uint8_t(c.g);
            row[x * 4 + 2] = std::uint8_t(c.r);
            row[x * 4 + 3] = 255;
        }
    }
}

// Sends the bars to the extension's sink at 30 frames per second while it
// lives, as the application sends its output.
class BarsSender {
public:
    BarsSender()
    {
        media::PixelBufferAttributes attributes;
        attributes.width = CommonConfig::defaultWidth;
        attributes.height = CommonConfig::defaultHeight;
        pool_ = media::PixelBufferPool::create(attributes);
        thread_ = std::thread([this] { run(); });
    }
    ~BarsSender()
    {
        isRunning_ = false;
        thread_.join();
    }
    bool isConnected() const { return isConnected_.load(); }

private:
    void run()
    {
        ExtensionSinkConnector connector;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!connector.connect(CommonConfig::cameraExtensionDeviceName)) {
            if (!isRunning_ || std::chrono::steady_clock::now() > deadline) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        isConnected_ = true;
        auto next = std::chrono::steady_clock::now();
        while (isRunning_) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / CommonConfig::defaultFps);
            if (auto frame = pool_->createPixelBuffer()) {
                fillBars(*frame);
                connector.send(frame);
            }
        }
        connector.disconnect();
    }

    media::PixelBufferPoolRef pool_;
    std::atomic<bool> isRunning_ = true;
    std::atomic<bool> isConnected_ = false;
    std::thread thread_;
};

// BT.601, limited range: what the node says its YUV is.
std::array<double, 3> bt601Limited(const Rgb& c)
{
    const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return {16 + 219 * y / 255, 128 + 224 * (c.b - y) / (1.772 * 255),
            128 + 224 * (c.r - y) / (1.402 * 255)};
}

// B, G, R for BGRA; Y, Cb, Cr otherwise.
std::array<int, 3> sample(const std::uint8_t* frame, const NodeFrameFormat& format, int x, int y)
{
    const NodeFrameLayout layout = pipewire::layoutOf(format);
    const auto at = [&](std::size_t plane, std::size_t column, std::size_t row) {
        return int(frame[layout.planes[plane].offset + row * layout.planes[plane].stride + column]);
    };
    const auto ux = std::size_t(x);
    const auto uy = std::size_t(y);
    switch (format.pixelFormat) {
    case NodePixelFormat::Bgra:
        return {at(0, ux * 4, uy), at(0, ux * 4 + 1, uy), at(0, ux * 4 + 2, uy)};
    case NodePixelFormat::I420:
        return {at(0, ux, uy), at(1, ux / 2, uy / 2), at(2, ux / 2, uy / 2)};
    case NodePixelFormat::Nv12:
        return {at(0, ux, uy), at(1, ux / 2 * 2, uy / 2), at(1, ux / 2 * 2 + 1, uy / 2)};
    case NodePixelFormat::Yuy2:
        return {at(0, ux * 2, uy), at(0, ux / 2 * 4 + 1, uy), at(0, ux / 2 * 4 + 3, uy)};
    }
    return {};
}

// The failures in the last frame of a raw dump of frames in that format:
// empty when every bar has its colour.
// The frame a dump of startDump() kept: the file dump.NNNNNN.
std::filesystem::path keptFrame(const std::filesystem::path& dump)
{
    std::filesystem::path kept;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dump.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(dump.filename().string() + ".", 0) == 0 && entry.path() > kept) {
            kept = entry.path();
        }
    }
    return kept;
}

std::string checkBars(const std::filesystem::path& dump, const NodeFrameFormat& format)
{
    std::ifstream file(keptFrame(dump), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const std::size_t frameSize = pipewire::layoutOf(format).size;
    if (bytes.size() < frameSize || bytes.size() % frameSize != 0) {
        return "the dump holds " + std::to_string(bytes.size()) + " bytes, not frames of " +
               std::to_string(frameSize);
    }
    const auto* frame =
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - frameSize;
    const bool isFourByThree = format.width * 9 != format.height * 16;
    const std::size_t firstBar = isFourByThree ? 1 : 0;
    const std::size_t barCount = isFourByThree ? 6 : 8;
    std::ostringstream failures;
    for (std::size_t bar = 0; bar < barCount; ++bar) {
        const int x = int((double(bar) + 0.5) * format.width / double(barCount));
        const int y = format.height / 2;
        const Rgb& colour = kBars[firstBar + bar];
        const auto got = sample(frame, format, x, y);
        const std::array<double, 3> want =
            format.pixelFormat == NodePixelFormat::Bgra
                ? std::array<double, 3>{double(colour.b), double(colour.g), double(colour.r)}
                : bt601Limited(colour);
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(got[i] - want[i]) > 3) {
                failures << "bar " << firstBar + bar << " component " << i << ": " << got[i]
                         << " instead of " << want[i] << "; ";
            }
        }
    }
    return failures.str();
}

std::string capsOf(const NodeFrameFormat& format)
{
    return std::string("video/x-raw,format=") + pipewire::toString(format.pixelFormat) +
           ",width=" + std::to_string(format.width) + ",height=" + std::to_string(format.height);
}

class NodeFormatTest : public GStreamerClientTest {
protected:
    void startSender()
    {
        extension_ = startExtension(output_);
        ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
        ASSERT_TRUE(waitUntil([&] { return isNodePublished(); }, 10s))
            << extension_->standardError();
        sender_ = std::make_unique<BarsSender>();
        ASSERT_TRUE(waitUntil([&] { return sender_->isConnected(); }, 10s));
    }

    // pipewiresrc with these caps (none: what a consumer that asks for
    // nothing gets), writing `buffers` raw frames to `dump`.
    std::unique_ptr<ChildProcess> startDump(const std::string& caps,
                                            const std::filesystem::path& dump, int buffers)
    {
        std::vector<std::string> arguments{
            "-q", "pipewiresrc", "target-object=" + std::string(pipewire::kNodeName),
            "num-buffers=" + std::to_string(buffers), "stream-properties=props,media.type=Video"};
        if (!caps.empty()) {
            arguments.insert(arguments.end(), {"!", caps});
        }
        // Only the newest frame is kept (dump.NNNNNN): the first few a new
        // consumer gets are the node's black frames that confirm it reads.
        arguments.insert(arguments.end(), {"!", "multifilesink", "max-files=1",
                                           "location=" + dump.string() + ".%06d"});
        return std::make_unique<ChildProcess>(*findProgram("gst-launch-1.0"), arguments, output_);
    }

    void TearDown() override
    {
        sender_.reset();
        GStreamerClientTest::TearDown();
    }

    std::unique_ptr<BarsSender> sender_;
};

} // namespace

// One consumer after the other, each with the caps of one format and size:
// each gets its own (the node renegotiates once its consumer has left), and
// its frames carry the reference colours.
TEST_F(NodeFormatTest, EachFormatAndSizeAConsumerAsksForIsReadWithTheRightPicture)
{
    startSender();
    struct Case {
        std::string caps; // empty: no caps at all
        NodeFrameFormat format;
    };
    const Case cases[] = {
        {"", {NodePixelFormat::Bgra, 1920, 1080}},
        {"video/x-raw,format=I420,width=1280,height=720", {NodePixelFormat::I420, 1280, 720}},
        {"video/x-raw,format=NV12,width=1280,height=720", {NodePixelFormat::Nv12, 1280, 720}},
        {"video/x-raw,format=YUY2,width=1920,height=1080", {NodePixelFormat::Yuy2, 1920, 1080}},
        {"video/x-raw,format=I420,width=640,height=480", {NodePixelFormat::I420, 640, 480}},
        {"video/x-raw,format=YUY2,width=640,height=360", {NodePixelFormat::Yuy2, 640, 360}},
        {"video/x-raw,format=BGRA,width=640,height=480", {NodePixelFormat::Bgra, 640, 480}},
        {"video/x-raw,format=NV12,width=640,height=360", {NodePixelFormat::Nv12, 640, 360}},
        // A size only: the node's first format in it.
        {"video/x-raw,width=1280,height=720", {NodePixelFormat::Bgra, 1280, 720}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps.empty() ? std::string("no caps") : c.caps);
        const auto dump = output_ / ("dump-" + std::to_string(index++) + ".raw");
        auto reader = startDump(c.caps, dump, 30);
        const auto status = reader->waitForExit(30s);
        ASSERT_TRUE(exitedCleanly(status))
            << reader->standardError() << reader->standardOutput() << extension_->standardError();
        EXPECT_EQ(checkBars(dump, c.format), "");
        EXPECT_NE(extension_->standardError().find("sends " + pipewire::describe(c.format)),
                  std::string::npos)
            << extension_->standardError();
        // Gone: the next consumer may choose another format.
        ASSERT_TRUE(waitUntil([] { return readConsumerActive() == "0"; }, 5s));
    }
}

// While a consumer streams, the port keeps its format: a second consumer
// that accepts it reads the same frames (one conversion for both), one that
// accepts nothing else is refused with an error, and the first reads on.
TEST_F(NodeFormatTest, ConsumersThatLinkWhileOneStreamsShareItsFormat)
{
    startSender();
    const NodeFrameFormat first{NodePixelFormat::I420, 1280, 720};
    auto reader = startDump(capsOf(first), output_ / "first.raw", 300);
    ASSERT_TRUE(waitUntil([] { return readConsumerActive() == "1"; }, 10s))
        << reader->standardError();
    std::this_thread::sleep_for(500ms);

    // Accepts any raw format and size (as the browsers do, they list
    // several): gets the first consumer's format. (A consumer that states
    // no formats at all, pipewiresrc without caps, cannot join a streaming
    // output port in PipeWire 0.3.65: the daemon fails that link with
    // ENOENT whatever the node.)
    auto any = startDump("video/x-raw", output_ / "any.raw", 30);
    ASSERT_TRUE(exitedCleanly(any->waitForExit(30s))) << any->standardError();
    EXPECT_EQ(checkBars(output_ / "any.raw", first), "");

    // Accepts only BGRA 1080p: cannot link while I420 streams.
    auto bgraOnly =
        startDump(capsOf({NodePixelFormat::Bgra, 1920, 1080}), output_ / "bgra.raw", 10);
    const auto refused = bgraOnly->waitForExit(30s);
    ASSERT_TRUE(refused.has_value())
        << "the consumer of another format was neither served nor refused";
    EXPECT_FALSE(exitedCleanly(refused)) << bgraOnly->standardError();

    EXPECT_TRUE(reader->isRunning()) << reader->standardError();
    reader->sendSignal(SIGINT);
    reader->waitForExit(10s);
    EXPECT_EQ(checkBars(output_ / "first.raw", first), "");
}
