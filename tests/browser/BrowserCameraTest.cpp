// Real browsers read Orvello Camera as a web page does, through the Camera
// portal and PipeWire, from the whole stack: the camera extension, the demo
// camera and the application (offscreen). Each browser lists the camera,
// opens it at 1920x1080 and draws a frame to a canvas, which must hold the
// demo portrait's face, and the camera is free again once the browser has
// gone.
//
// The suite needs a PipeWire session with the portal and the camera
// permission granted; scripts/test.d/60-browsers.sh runs it inside a private
// one. Every missing piece skips with its reason.

#include "ExtensionProcess.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello {
namespace {

using namespace orvello::testing;

// The program's full path from $PATH; empty when it is not there.
std::filesystem::path findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const auto candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

bool isSocket(const std::filesystem::path& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A short command's standard output once it exited with status 0.
std::optional<std::string> runForOutput(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        const std::filesystem::path& outputDirectory)
{
    ChildProcess child(program, arguments, outputDirectory);
    const auto status = child.waitForExit(10s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::nullopt;
    }
    return child.standardOutput();
}

// Questions to this session's portal (over D-Bus, with gdbus) and PipeWire
// (with pw-cli).
class SessionQuestions {
public:
    SessionQuestions(std::filesystem::path gdbus, std::filesystem::path pwCli,
                     std::filesystem::path outputDirectory)
        : gdbus_(std::move(gdbus)), pwCli_(std::move(pwCli)),
          outputDirectory_(std::move(outputDirectory))
    {
    }

    bool isCameraPortalAnswering() const
    {
        return ask({"--dest", "org.freedesktop.portal.Desktop", "--object-path",
                    "/org/freedesktop/portal/desktop", "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.Camera",
                    "version"})
            .has_value();
    }

    // Whether programs outside a sandbox may use the camera without a dialog.
    bool isCameraAllowed() const
    {
        const auto answer =
            ask({"--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                 "/org/freedesktop/impl/portal/PermissionStore", "--method",
                 "org.freedesktop.impl.portal.PermissionStore.Lookup", "devices", "camera"});
        // ({'': ['yes']}, <byte 0x00>)
        return answer && answer->find("'': ['yes']") != std::string::npos;
    }

    // Whether PipeWire has a camera node that browsers list as "Orvello Camera".
    bool isCameraNodePublished() const
    {
        const auto nodes = runForOutput(pwCli_, {"ls", "Node"}, outputDirectory_);
        if (!nodes) {
            return false;
        }
        // One node's properties follow its "id N, type ..." line.
        std::size_t start = 0;
        while ((start = nodes->find("\tid ", start)) != std::string::npos) {
            const std::size_t end = std::min(nodes->find("\tid ", start + 1), nodes->size());
            const std::string node = nodes->substr(start, end - start);
            if (node.find("node.description = \"Orvello Camera\"") != std::string::npos &&
                node.find("media.class = \"Video/Source\"") != std::string::npos) {
                return true;
            }
            start = end;
        }
        return false;
    }

private:
    std::optional<std::string> ask(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"call", "--session", "--timeout", "5"});
        return runForOutput(gdbus_, arguments, outputDirectory_);
    }

    std::filesystem::path gdbus_;
    std::filesystem::path pwCli_;
    std::filesystem::path outputDirectory_;
};

// One browser, found on $PATH under the first name that is there.
struct BrowserCase {
    const char* driverName; // the driver's first argument
    std::vector<std::string> programNames;
};

void PrintTo(const BrowserCase& browser, std::ostream* out)
{
    *out << browser.driverName;
}

std::string caseName(const ::testing::TestParamInfo<BrowserCase>& info)
{
    return info.param.driverName;
}

// The whole stack, started for each browser.
struct RunningStack {
    RuntimeDirectory runtime;
    std::filesystem::path output;
    std::unique_ptr<SessionQuestions> session;
    std::unique_ptr<ChildProcess> extension;
    std::unique_ptr<ChildProcess> demoCamera;
    std::unique_ptr<ChildProcess> application;

    std::string logs() const
    {
        std::string text;
        const std::pair<const char*, const ChildProcess*> processes[] = {
            {"extension", extension.get()},
            {"demo camera", demoCamera.get()},
            {"application", application.get()}};
        for (const auto& [name, process] : processes) {
            if (process != nullptr) {
                text += std::string("--- ") + name + " ---\n" + process->standardError();
            }
        }
        return text;
    }
};

class BrowserCameraTest : public ::testing::TestWithParam<BrowserCase> {
protected:
    void SetUp() override
    {
        for (const auto& name : GetParam().programNames) {
            if (browser_.empty()) {
                browser_ = findProgram(name);
            }
        }
        if (browser_.empty()) {
            GTEST_SKIP() << GetParam().programNames.front() << " is not installed";
        }
        if (const auto reason = startStack(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    void TearDown() override
    {
        if (stack_) {
            // Last started first: the application before the cameras.
            for (auto* process :
                 {stack_->application.get(), stack_->demoCamera.get(), stack_->extension.get()}) {
                if (process != nullptr) {
                    process->sendSignal(SIGTERM);
                    process->waitForExit(5s);
                }
            }
        }
        stack_.reset();
    }

    // Starts the stack; why it cannot, when a piece is missing.
    std::string startStack();

    std::filesystem::path browser_;
    std::unique_ptr<RunningStack> stack_;
};

std::string BrowserCameraTest::startStack()
{
    const std::filesystem::path driver = ORVELLO_BROWSER_DRIVER;
    const std::filesystem::path packages = driver.parent_path() / "node_modules";
    const std::filesystem::path models = ORVELLO_MODEL_DIR;

    if (!ORVELLO_HAS_PIPEWIRE_BRIDGE) {
        return "this build's camera extension has no PipeWire bridge (libpipewire-0.3-dev)";
    }
    if (!std::filesystem::exists(models / "face_detection_short_range.tflite")) {
        return "the face models are not installed (scripts/setup installs them)";
    }
    if (findProgram("node").empty()) {
        return "node is not installed";
    }
    for (const char* package : {"playwright-core", "puppeteer-core"}) {
        if (!std::filesystem::exists(packages / package / "package.json")) {
            return std::string("the npm package ") + package + " is not installed in " +
                   packages.string() + " (scripts/test.d/60-browsers.sh runs npm ci there)";
        }
    }
    const auto gdbus = findProgram("gdbus");
    if (gdbus.empty()) {
        return "gdbus is not installed (Debian package libglib2.0-bin)";
    }
    const auto pwCli = findProgram("pw-cli");
    if (pwCli.empty()) {
        return "pw-cli is not installed (Debian package pipewire-bin)";
    }

    // The session's PipeWire socket, found before the private runtime
    // directory below takes the place of XDG_RUNTIME_DIR.
    const char* pipewireDirectory = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (pipewireDirectory == nullptr) {
        pipewireDirectory = std::getenv("XDG_RUNTIME_DIR");
    }
    if (pipewireDirectory == nullptr ||
        !isSocket(std::filesystem::path(pipewireDirectory) / "pipewire-0")) {
        return "no PipeWire session (scripts/test.d/60-browsers.sh runs this suite inside "
               "a private one)";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        return "no session bus (scripts/test.d/60-browsers.sh runs this suite inside a "
               "private one)";
    }
    const std::string pipewireRuntime = pipewireDirectory;

    stack_ = std::make_unique<RunningStack>();
    setenv("PIPEWIRE_RUNTIME_DIR", pipewireRuntime.c_str(), 1);
    stack_->output = stack_->runtime.path() / "output";
    std::filesystem::create_directories(stack_->output / "config");
    std::filesystem::create_directories(stack_->output / "home");
    stack_->session = std::make_unique<SessionQuestions>(gdbus, pwCli, stack_->output);
    if (!stack_->session->isCameraPortalAnswering()) {
        return "the Camera portal does not answer on the session bus (xdg-desktop-portal with "
               "an Access backend; scripts/lib/portal-session.sh starts one)";
    }
    if (!stack_->session->isCameraAllowed()) {
        return "the camera is not allowed in this session's permission store, so the portal "
               "would wait for a dialog (scripts/lib/portal-session.sh allows it in a private "
               "session)";
    }

    // The application, its settings and the browsers' profiles stay inside
    // the output directory.
    setenv("HOME", (stack_->output / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (stack_->output / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    stack_->extension = startExtension(stack_->output);
    stack_->demoCamera = std::make_unique<ChildProcess>(ORVELLO_DEMO_CAMERA_PATH,
                                                        std::vector<std::string>{}, stack_->output);
    stack_->application = std::make_unique<ChildProcess>(
        ORVELLO_APP_PATH, std::vector<std::string>{}, stack_->output);
    return {};
}

// What the driver printed: one JSON object; an empty one when it printed none.
QJsonObject driverReport(const std::string& standardOutput)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(standardOutput)).object();
}

QJsonValue field(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key));
}

// Polls at a pace that suits a question asked by starting a program.
bool pollUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
}

TEST_P(BrowserCameraTest, ListsOpensAndShowsTheFramedFace)
{
    auto& stack = *stack_;
    ASSERT_TRUE(stack.extension->isRunning()) << stack.logs();
    ASSERT_TRUE(waitForVirtualCamera()) << stack.logs();
    ASSERT_TRUE(stack.application->isRunning()) << stack.logs();
    // Browsers find cameras as PipeWire camera nodes.
    ASSERT_TRUE(pollUntil([&] { return stack.session->isCameraNodePublished(); }, 15s))
        << "Orvello Camera is not published as a PipeWire camera node\n"
        << stack.logs();
    // Nobody reads it yet.
    ASSERT_TRUE(
        waitUntil([] { return readConsumerActive() == std::optional<std::string>("0"); }, 10s))
        << stack.logs();

    const std::filesystem::path pictures = ORVELLO_BROWSER_OUTPUT_DIR;
    std::filesystem::create_directories(pictures);
    const auto png = pictures / (std::string(GetParam().driverName) + ".png");
    std::filesystem::remove(png);
    const auto node = findProgram("node");
    ChildProcess reader(node,
                        {ORVELLO_BROWSER_DRIVER, GetParam().driverName, "--png", png.string(),
                         "--executable", browser_.string(), "--timeout-seconds", "120"},
                        stack.output);
    // While the browser reads, the camera has a consumer: the PipeWire
    // reader counts as one.
    bool isConsumerSeen = false;
    waitUntil(
        [&] {
            isConsumerSeen =
                isConsumerSeen || readConsumerActive() == std::optional<std::string>("1");
            return !reader.isRunning();
        },
        150s);
    const auto status = reader.waitForExit(1s);
    const std::string diagnostics =
        "--- driver ---\n" + reader.standardOutput() + reader.standardError() + stack.logs();
    ASSERT_TRUE(status) << "the browser driver did not finish\n" << diagnostics;

    const QJsonObject report = driverReport(reader.standardOutput());
    ASSERT_FALSE(report.isEmpty()) << diagnostics;
    // The format the browser negotiated: the extension logs each one.
    std::string negotiated = "(not logged)";
    {
        const std::string log = stack.extension->standardError();
        const std::string marker = "PipeWire node sends ";
        const auto at = log.rfind(marker);
        if (at != std::string::npos) {
            negotiated = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
        }
    }
    const QJsonObject track = field(report, "track").toObject();
    const QJsonObject timings = field(report, "timings").toObject();
    std::cout << field(report, "version").toString().toStdString() << ": cameras "
              << QJsonDocument(field(report, "cameras").toArray())
                     .toJson(QJsonDocument::Compact)
                     .toStdString()
              << ", track " << field(track, "width").toInt() << "x"
              << field(track, "height").toInt() << " at " << field(track, "frameRate").toDouble()
              << " frames/s; the node sent " << negotiated << "; launch "
              << field(timings, "launchMs").toInt() << " ms, then permission "
              << field(timings, "permissionMs").toInt() << " ms ("
              << field(report, "permissionAttempts").toInt() << " requests), getUserMedia "
              << field(timings, "getUserMediaMs").toInt() << " ms, first frame "
              << field(timings, "firstFrameMs").toInt() << " ms, picture "
              << field(timings, "pictureMs").toInt() << " ms; "
              << field(field(report, "frame").toObject(), "framesPerSecond").toDouble()
              << " frames/s received\n";

    EXPECT_TRUE(field(report, "cameras").toArray().contains(QStringLiteral("Orvello Camera")))
        << diagnostics;
    ASSERT_TRUE(field(report, "error").isUndefined())
        << field(report, "error").toString().toStdString() << "\n"
        << diagnostics;
    EXPECT_EQ(field(track, "label").toString().toStdString(), "Orvello Camera");
    EXPECT_EQ(field(track, "width").toInt(), 1920);
    EXPECT_EQ(field(track, "height").toInt(), 1080);
    EXPECT_TRUE(isConsumerSeen) << "the camera never had a consumer while the browser read it";

    const cv::Mat bgr = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << "no picture at " << png;
    ASSERT_EQ(bgr.cols, 1920);
    ASSERT_EQ(bgr.rows, 1080);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    vision::FaceRectanglesRequest request;
    ASSERT_TRUE(handler.perform({&request}, bgra));
    ASSERT_FALSE(request.results().empty()) << "no face in the browser's picture " << png;
    const auto& face = request.results().front();
    EXPECT_GT(face.confidence, 0.5);
    // The framing zooms in on the portrait: the face is a good part of the picture.
    EXPECT_GT(face.boundingBox.height, 0.15)
        << "face at " << face.boundingBox.minX() << "," << face.boundingBox.minY() << " size "
        << face.boundingBox.width << "x" << face.boundingBox.height;

    // The browser has gone: nobody reads the camera any more.
    EXPECT_TRUE(
        waitUntil([] { return readConsumerActive() == std::optional<std::string>("0"); }, 10s))
        << "the camera is still in use after the browser closed\n"
        << stack.logs();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserCameraTest,
                         ::testing::Values(BrowserCase{"chromium", {"chromium"}},
                                           BrowserCase{"firefox", {"firefox-esr", "firefox"}}),
                         caseName);

} // namespace
} // namespace orvello
