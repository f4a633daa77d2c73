// What the running application costs, measured on the whole stack: the
// camera extension, the demo camera and the real application binary
// (offscreen), each a process of its own on a private HOME, XDG_CONFIG_HOME
// and XDG_RUNTIME_DIR. For every settings mode the bench writes the
// application's settings file, starts the application, measures it idle (no
// reader, no preview), then reads Orvello Camera as a conferencing program
// would and, after a warm-up, prints:
//  - CPU per delivered frame of the application and of the extension
//    (/proc/PID/stat utime + stime);
//  - frames delivered per second and frames dropped (frames the camera sent
//    in the window that never reached the reader);
//  - RSS and thread count of the application;
//  - capture -> consumer latency p50 / p99: from the camera's presentation
//    time of the frame a delivered frame was made from (the newest camera
//    frame sent before the application sent its output) to the reader's
//    callback.
// It runs once unpinned and once with the whole stack (and itself) pinned to
// two processors.
//
// The camera is the demo camera, published through the camera device service
// in BGRA (the default), or with --camera F the demo camera as a PipeWire
// camera node sending F (mjpeg, as UVC webcams send 1080p and 4K; yuy2,
// nv12, i420 or bgra), which the application captures and converts as it
// does a webcam's. The bench then runs itself inside a private PipeWire
// session (scripts/lib/pipewire-session.sh). The camera's own frames are not
// read in that case, so latency and dropped frames are not measured; frames
// delivered per second still show whether every frame came through.
//
//   orvello-app-cost-bench [--seconds N] [--warmup N] [--idle N] [--size WxH]
//                          [--cpus A,B] [--modes tracking,default,all]
//                          [--camera demo|mjpeg|yuy2|nv12|i420|bgra]
//                          [--pinned-only | --unpinned-only] [--app PATH]

#include "ChildProcess.h"
#include "OutputStreamReader.h"
#include "ProcessStat.h"
#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "foundation/Log.h"
#include "media/HostClock.h"
#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The CPU time is a running total, so callers subtract two readings. Memory and thread count
// describe the moment of the reading.
struct ProcessFigures {
    double cpuSeconds = 0;
    double rssMiB = 0;
    int threads = 0;
};

// Takes CPU time from the bench's own helper and the rest from the process's status file. If that
// file cannot be opened, memory and thread count stay 0.
ProcessFigures figuresOf(pid_t pid)
{
    ProcessFigures figures;
    figures.cpuSeconds = bench::processCpuSeconds(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this value in kB after a label of 6 characters, so 204800 becomes 200
        // MiB.
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::atoi(line.c_str() + 8);
        }
    }
    return figures;
}

// Every thread of a process onto the given processors.
void pinProcess(pid_t pid, const cpu_set_t& cpus)
{
    // Affinity belongs to a thread on Linux, not to a process, so each entry in the task directory
    // is set on its own. Threads created later inherit the mask of the thread that starts them.
    const std::string directory = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(tasks)) {
            // The entries "." and ".." turn into 0 here and are skipped.
            const pid_t task = std::atoi(entry->d_name);
            if (task > 0) {
                sched_setaffinity(task, sizeof(cpus), &cpus);
            }
        }
        closedir(tasks);
    }
}

// The children's own lines would drown the figures.
constexpr auto quiet = bench::ChildProcess::Output::Discard;

// Built on first use, which happens in Stack::start() after this process's XDG_RUNTIME_DIR has
// been pointed at the private directory. Looking up a device earlier would break that order.
const cmio::HardwareView& hardware()
{
    static const cmio::HardwareView view(*cmio::HardwareCalls::system());
    return view;
}

// Returns 0 when no device has the name. A device list that cannot be read counts as empty, and a
// device whose name cannot be read is passed over.
cmio::ObjectID deviceNamed(const std::string& name)
{
    for (const auto device : hardware().devices().valueOr(std::vector<cmio::ObjectID>{})) {
        const auto deviceName = hardware().name(device);
        if (deviceName && *deviceName == name) {
            return device;
        }
    }
    return 0;
}

// Looks every 20 ms until the device appears or the time is up, and returns 0 in the latter case.
// The lookup comes before the deadline check, so there is at least one.
cmio::ObjectID waitForDevice(const std::string& name, std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    cmio::ObjectID device = 0;
    while ((device = deviceNamed(name)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return device;
}

// Sorts its own copy and picks the value at the nearest position, without interpolating. For 300
// values and a fraction of 0.99 the position is 0.99 * 299 + 0.5 = 296.51, which is cut to index
// 296. No values give 0.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

// One settings combination to measure. The four flags become the effects in the settings file, and
// the name is what --modes accepts and the table prints.
struct Mode {
    std::string name;
    std::string description;
    bool blur;
    bool eyeLift;
    bool mirror;
    bool colour;
};

const std::vector<Mode>& allModes()
{
    static const std::vector<Mode> modes{
        {"tracking", "face tracking only", false, false, false, false},
        {"default", "tracking + eye lift 35 %", false, true, false, false},
        {"all", "every effect (blur, eye lift, mirror, colour)", true, true, true, true},
    };
    return modes;
}

// Writes the file the application will find under the private configuration home. Each mode sets
// the same keys, so nothing is left over from the mode before. It has to run before the
// application starts.
void writeSettings(const std::filesystem::path& configHome, const Mode& mode)
{
    const auto file = configHome / "io.orvello" / "MiranoApp.ini";
    std::filesystem::create_directories(file.parent_path());
    QSettings settings(QString::fromStdString(file.string()), QSettings::IniFormat);
    settings.setValue("faceTrackingEnabled", true);
    settings.setValue("zoomFactor", 1.5);
    settings.setValue("smoothing", 0.1);
    settings.setValue("headPosition", QStringLiteral("center"));
    char json[512];
    // The fractions are inserted as ready-made text, so the locale cannot turn a decimal point
    // into a comma. With colour off, brightness and warmth are 0 while contrast and saturation are
    // 1.
    std::snprintf(json, sizeof(json),
                  "{\"isBackgroundBlurEnabled\":%s,\"blurStrength\":0.5,\"isEyeContactEnabled\":%s,"
                  "\"eyeContactStrength\":0.35,\"isMirrored\":%s,\"brightness\":%s,\"contrast\":%s,"
                  "\"saturation\":%s,\"warmth\":%s}",
                  mode.blur ? "true" : "false", mode.eyeLift ? "true" : "false",
                  mode.mirror ? "true" : "false", mode.colour ? "0.05" : "0",
                  mode.colour ? "1.1" : "1", mode.colour ? "1.2" : "1", mode.colour ? "0.3" : "0");
    settings.setValue("videoEffects", QByteArray(json));
    // Puts the values on disk now and does not leave it to the destructor.
    settings.sync();
}

// The environment variable that tells the bench it already runs inside the
// private PipeWire session it started for a PipeWire camera.
constexpr const char* kInSessionVariable = "ORVELLO_APP_COST_BENCH_IN_PIPEWIRE_SESSION";
constexpr const char* kPipeWireCameraNode = "orvello-bench-webcam";

struct Options {
    // "demo": the demo camera through the camera device service; otherwise
    // the picture format of the demo camera as a PipeWire camera node.
    std::string camera = "demo";
    double seconds = 10;
    double warmup = 3;
    double idle = 5;
    std::string size = "1280x720";
    std::string app = ORVELLO_APP_PATH;
    std::vector<int> cpus{2, 3};
    std::vector<Mode> modes = allModes();
    bool unpinned = true;
    bool pinned = true;
};

struct Row {
    std::string mode;
    double appMsPerFrame = 0;
    double extensionMsPerFrame = 0;
    double framesPerSecond = 0;
    long dropped = 0;
    double rssMiB = 0;
    int threads = 0;
    double latencyP50 = 0;
    double latencyP99 = 0;
    double idleCorePercent = -1;
    bool idleCameraClosed = false;
    // Whether the camera's own frames were read (latency and dropped frames).
    bool hasCameraFrames = false;
    bool ok = false;
};

bool isPipeWireCamera(const Options& options)
{
    return options.camera != "demo";
}

class Stack {
public:
    explicit Stack(const Options& options) : options_(options) {}

    bool start()
    {
        char pattern[] = "/tmp/orvello-app-cost-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return false;
        }
        root_ = pattern;
        for (const auto* name : {"home", "config", "runtime"}) {
            std::filesystem::create_directories(root_ / name);
            chmod((root_ / name).c_str(), 0700);
        }
        setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        environment_ = {{"HOME", (root_ / "home").string()},
                        {"XDG_CONFIG_HOME", (root_ / "config").string()},
                        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                        {"QT_QPA_PLATFORM", "offscreen"}};
        extension_ = std::make_unique<bench::ChildProcess>(
            std::vector<std::string>{ORVELLO_EXTENSION_PATH}, environment_, quiet);
        std::vector<std::string> demoArguments{ORVELLO_DEMO_CAMERA_PATH, "--size", options_.size};
        if (isPipeWireCamera(options_)) {
            // A webcam as PipeWire's session manager publishes it.
            demoArguments.insert(demoArguments.end(),
                                 {"--pipewire", "--format", options_.camera, "--node-name",
                                  kPipeWireCameraNode, "--name", "Bench Webcam"});
        }
        demo_ = std::make_unique<bench::ChildProcess>(demoArguments, environment_, quiet);
        virtualCamera_ = waitForDevice("Orvello Camera", 15s);
        if (isPipeWireCamera(options_)) {
            // The node is up within a second; the application's own start
            // waits longer than that.
            std::this_thread::sleep_for(1s);
            demoCamera_ = demo_->running() ? virtualCamera_ : 0;
        } else {
            demoCamera_ = waitForDevice("Orvello Demo Camera", 15s);
        }
        if (virtualCamera_ == 0 || demoCamera_ == 0) {
            std::fprintf(stderr, "orvello-app-cost-bench: %s did not come up%s\n",
                         virtualCamera_ == 0 ? "the extension" : "the demo camera",
                         demo_->running() ? ""
                         : isPipeWireCamera(options_)
                             ? " (it exited: is PipeWire there, and the format known?)"
                             : " (it exited: run scripts/setup, which fetches its portrait)");
            return false;
        }
        return true;
    }

    // Lets go of both children before their directories are removed. The directory is empty as a
    // value if mkdtemp failed, and removal errors are ignored because a destructor should not
    // throw.
    ~Stack()
    {
        extension_.reset();
        demo_.reset();
        std::error_code ignored;
        if (!root_.empty()) {
            std::filesystem::remove_all(root_, ignored);
        }
    }

    void pin(const cpu_set_t& cpus)
    {
        // Pins the calling thread, which is also the one that starts the application in measure(),
        // so the application inherits the mask. Nothing here widens the mask again: after pin()
        // all later measurements are pinned.
        sched_setaffinity(0, sizeof(cpus), &cpus);
        pinProcess(getpid(), cpus);
        pinProcess(extension_->pid(), cpus);
        pinProcess(demo_->pid(), cpus);
    }

    Row measure(const Mode& mode)
    {
        Row row;
        row.mode = mode.name;
        writeSettings(root_ / "config", mode);
        bench::ChildProcess app(std::vector<std::string>{options_.app}, environment_, quiet);
        std::this_thread::sleep_for(3s);
        if (!app.running()) {
            std::fprintf(stderr, "orvello-app-cost-bench: the application did not start\n");
            return row;
        }

        // Idle: nobody reads Orvello Camera and there is no preview.
        {
            const auto appBefore = figuresOf(app.pid()).cpuSeconds;
            const auto demoBefore = figuresOf(demo_->pid()).cpuSeconds;
            const auto began = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(options_.idle));
            const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
            row.idleCorePercent = (figuresOf(app.pid()).cpuSeconds - appBefore) * 100.0 / elapsed;
            // The demo camera makes frames only while somebody reads it.
            row.idleCameraClosed = figuresOf(demo_->pid()).cpuSeconds - demoBefore < 0.02 * elapsed;
        }

        // The camera's own frames, to know when each was captured.
        bench::OutputStreamReader camera;
        bench::OutputStreamReader consumer;
        row.hasCameraFrames = !isPipeWireCamera(options_);
        if ((row.hasCameraFrames && !camera.start(demoCamera_)) ||
            !consumer.start(virtualCamera_)) {
            std::fprintf(stderr, "orvello-app-cost-bench: cannot read the cameras\n");
            return row;
        }
        if (!consumer.waitForCount(1, 15000ms)) {
            std::fprintf(stderr, "orvello-app-cost-bench: no frame from Orvello Camera\n");
            return row;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.warmup));
        camera.take();
        consumer.take();

        const auto appBefore = figuresOf(app.pid()).cpuSeconds;
        const auto extensionBefore = figuresOf(extension_->pid()).cpuSeconds;
        const auto capturedBefore = camera.count();
        const auto deliveredBefore = consumer.count();
        const auto began = Clock::now();
        std::vector<bench::OutputStreamReader::Arrival> captured;
        std::vector<bench::OutputStreamReader::Arrival> delivered;
        const auto ends = began + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options_.seconds));
        while (Clock::now() < ends) {
            std::this_thread::sleep_for(200ms);
            for (auto& arrival : camera.take()) {
                captured.push_back(arrival);
            }
            for (auto& arrival : consumer.take()) {
                delivered.push_back(arrival);
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        const auto appAfter = figuresOf(app.pid());
        const auto extensionAfter = figuresOf(extension_->pid()).cpuSeconds;
        const auto capturedCount = camera.count() - capturedBefore;
        const auto deliveredCount = consumer.count() - deliveredBefore;
        // A frame still on its way at the end is not counted as dropped.
        std::this_thread::sleep_for(100ms);
        for (auto& arrival : camera.take()) {
            captured.push_back(arrival);
        }
        for (auto& arrival : consumer.take()) {
            delivered.push_back(arrival);
        }
        consumer.stop();
        camera.stop();

        std::vector<std::int64_t> captureTimes;
        for (const auto& frame : captured) {
            captureTimes.push_back(frame.presentedNanoseconds);
        }
        std::sort(captureTimes.begin(), captureTimes.end());
        std::vector<double> latencies;
        for (const auto& frame : delivered) {
            // The newest camera frame sent before the application sent this one.
            auto newest = std::upper_bound(captureTimes.begin(), captureTimes.end(),
                                           frame.presentedNanoseconds);
            if (newest == captureTimes.begin()) {
                continue;
            }
            --newest;
            latencies.push_back(double(frame.arrivedNanoseconds - *newest) / 1e6);
        }

        row.ok = deliveredCount > 0;
        row.appMsPerFrame =
            deliveredCount ? (appAfter.cpuSeconds - appBefore) * 1e3 / double(deliveredCount) : 0;
        row.extensionMsPerFrame =
            deliveredCount ? (extensionAfter - extensionBefore) * 1e3 / double(deliveredCount) : 0;
        row.framesPerSecond = double(deliveredCount) / elapsed;
        row.dropped = row.hasCameraFrames
                          ? std::max<long>(0, long(capturedCount) - long(deliveredCount))
                          : -1;
        row.rssMiB = appAfter.rssMiB;
        row.threads = appAfter.threads;
        row.latencyP50 = percentile(latencies, 0.5);
        row.latencyP99 = percentile(latencies, 0.99);
        return row;
    }

private:
    // Only a reference, so the options have to outlive the stack; in run() they belong to the
    // caller.
    const Options& options_;
    std::filesystem::path root_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<bench::ChildProcess> extension_;
    std::unique_ptr<bench::ChildProcess> demo_;
    cmio::ObjectID virtualCamera_ = 0;
    cmio::ObjectID demoCamera_ = 0;
};

void printRows(const char* title, const std::vector<Row>& rows)
{
    std::printf("%s\n", title);
    std::printf("  %-9s %10s %10s %8s %8s %8s %8s %16s %12s\n", "mode", "app ms/f", "ext ms/f",
                "fps", "dropped", "RSS MiB", "threads", "latency p50/p99", "idle % core");
    for (const auto& row : rows) {
        if (!row.ok) {
            std::printf("  %-9s failed (see above)\n", row.mode.c_str());
            continue;
        }
        char dropped[24] = "     n/a";
        char latency[40] = "       n/a       ";
        if (row.hasCameraFrames) {
            std::snprintf(dropped, sizeof(dropped), "%8ld", row.dropped);
            std::snprintf(latency, sizeof(latency), "%7.1f /%6.1f ms", row.latencyP50,
                          row.latencyP99);
        }
        std::printf("  %-9s %10.2f %10.3f %8.1f %s %8.0f %8d %s %7.2f%s\n", row.mode.c_str(),
                    row.appMsPerFrame, row.extensionMsPerFrame, row.framesPerSecond, dropped,
                    row.rssMiB, row.threads, latency, row.idleCorePercent,
                    row.idleCameraClosed ? " closed" : " OPEN");
    }
}

int run(const Options& options)
{
    setLogSink([](const std::string& category, LogLevel level, const std::string& message) {
        if (level == LogLevel::Error) {
            std::fprintf(stderr, "error: %s: %s\n", category.c_str(), message.c_str());
        }
    });
    std::string loadAverage;
    {
        std::ifstream file("/proc/loadavg");
        std::getline(file, loadAverage);
    }
    std::printf("orvello-app-cost-bench: %s\n", options.app.c_str());
    const std::string camera = isPipeWireCamera(options)
                                   ? "PipeWire camera node (" + options.camera + ")"
                                   : std::string("demo camera");
    std::printf("orvello-app-cost-bench: %s %s at 30 frames/s, %.0f s per mode after %.0f "
                "s warm-up, "
                "nproc %u, load average %s\n",
                camera.c_str(), options.size.c_str(), options.seconds, options.warmup,
                std::thread::hardware_concurrency(), loadAverage.c_str());
    std::fflush(stdout);
    Stack stack(options);
    if (!stack.start()) {
        return 1;
    }
    int result = 0;
    auto runAll = [&](const char* title) {
        std::vector<Row> rows;
        for (const auto& mode : options.modes) {
            rows.push_back(stack.measure(mode));
            result |= rows.back().ok ? 0 : 1;
        }
        printRows(title, rows);
        std::fflush(stdout);
    };
    if (options.unpinned) {
        runAll("unpinned");
    }
    if (options.pinned) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        std::string list;
        for (const int cpu : options.cpus) {
            CPU_SET(cpu, &cpus);
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
        }
        stack.pin(cpus);
        runAll(("pinned to processors " + list).c_str());
    }
    return result;
}

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if ((argument == "--seconds" || argument == "--warmup" || argument == "--idle") &&
            hasValue) {
            const double value = std::atof(argv[++i]);
            if (!(value > 0 && value <= 3600)) {
                return std::nullopt;
            }
            (argument == "--seconds"  ? options.seconds
             : argument == "--warmup" ? options.warmup
                                      : options.idle) = value;
        } else if (argument == "--size" && hasValue) {
            options.size = argv[++i];
        } else if (argument == "--camera" && hasValue) {
            options.camera = argv[++i];
            const std::vector<std::string> cameras{"demo", "mjpeg", "yuy2", "nv12", "i420", "bgra"};
            if (std::find(cameras.begin(), cameras.end(), options.camera) == cameras.end()) {
                return std::nullopt;
            }
        } else if (argument == "--app" && hasValue) {
            // Another build of the application, to compare with this one.
            options.app = argv[++i];
        } else if (argument == "--cpus" && hasValue) {
            options.cpus.clear();
            std::stringstream list(argv[++i]);
            for (std::string cpu; std::getline(list, cpu, ',');) {
                const int value = std::atoi(cpu.c_str());
                if (value < 0 || value >= CPU_SETSIZE) {
                    return std::nullopt;
                }
                options.cpus.push_back(value);
            }
            if (options.cpus.empty()) {
                return std::nullopt;
            }
        } else if (argument == "--modes" && hasValue) {
            options.modes.clear();
            std::stringstream list(argv[++i]);
            for (std::string name; std::getline(list, name, ',');) {
                const auto& modes = allModes();
                const auto found = std::find_if(modes.begin(), modes.end(), [&](const Mode& mode) {
                    return mode.name == name;
                });
                if (found == modes.end()) {
                    return std::nullopt;
                }
                options.modes.push_back(*found);
            }
        } else if (argument == "--pinned-only") {
            options.unpinned = false;
        } else if (argument == "--unpinned-only") {
            options.pinned = false;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

} // namespace
} // namespace orvello

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const auto options = orvello::parse(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "Usage: orvello-app-cost-bench [--seconds N] [--warmup N] [--idle N] [--size WxH]\n"
            "                              [--cpus A,B] [--modes tracking,default,all]\n"
            "                              [--camera demo|mjpeg|yuy2|nv12|i420|bgra]\n"
            "                              [--pinned-only | --unpinned-only] [--app PATH]\n");
        return 2;
    }
    if (orvello::isPipeWireCamera(*options) && !std::getenv(orvello::kInSessionVariable)) {
        // Once more, inside a private PipeWire session that ends with it.
        setenv(orvello::kInSessionVariable, "1", 1);
        std::vector<char*> arguments{const_cast<char*>("bash"),
                                     const_cast<char*>(ORVELLO_PIPEWIRE_SESSION_SCRIPT),
                                     const_cast<char*>("/proc/self/exe")};
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length > 0) {
            self[length] = '\0';
            arguments[2] = self;
        }
        for (int i = 1; i < argc; ++i) {
            arguments.push_back(argv[i]);
        }
        arguments.push_back(nullptr);
        execvp("bash", arguments.data());
        std::perror("orvello-app-cost-bench: cannot start a PipeWire session");
        return 1;
    }
    return orvello::run(*options);
}
