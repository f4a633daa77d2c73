// orvello-demo-camera: publishes a camera that shows a person moving along a
// scripted loop, through the camera device service or, with --pipewire, as a
// PipeWire camera node. The default camera on machines without a webcam, and
// the fixture of end-to-end tests.
//
//   orvello-demo-camera [--name NAME] [--uid UID] [--size WxH] [--fps N]
//                       [--portrait FILE] [--socket-dir DIR] [--loopback-node PATH]
//   orvello-demo-camera --pipewire [--format F] [--node-name NAME] [--v4l2-path PATH]
//                       [--name NAME] [--size WxH] [--fps N] [--portrait FILE]
//
// Prints "ready <socket>" (or "ready pipewire:<node name>") on standard
// output once the camera is published; SIGTERM, SIGINT or SIGHUP unpublish
// it and end the process with status 0.

#include "DemoCamera.h"
#include "PipeWireDemoCamera.h"
#include "ProgramVersion.h"
#include "foundation/Bundle.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string_view>

namespace {

using orvello::demo::DemoCameraOptions;
using orvello::demo::PipeWireDemoOptions;

// What the command line asks for: the camera, and whether (and how) it is a
// PipeWire node instead of a camera of the camera device service.
struct ProgramOptions {
    DemoCameraOptions camera;
    bool isPipeWire = false;
    PipeWireDemoOptions pipewire{
        orvello::demo::PipeWireDemoFormat::Bgra, "orvello-demo-camera", {}};
};

// One line per form, the alternative after "or:", as manual-page tools read
// a usage.
constexpr const char* kUsage =
    "Usage: orvello-demo-camera [--name NAME] [--uid UID] [--size WxH] [--fps N] [--portrait FILE] "
    "[--socket-dir DIR] [--loopback-node PATH]\n"
    "  or:  orvello-demo-camera --pipewire [--format bgra|yuy2|nv12|i420|mjpeg] [--node-name NAME] "
    "[--v4l2-path PATH] [--name NAME] [--size WxH] [--fps N] [--portrait FILE]\n"
    "  or:  orvello-demo-camera --help | --version\n";

void printUsage()
{
    std::fputs(kUsage, stderr);
}

void printHelp()
{
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "Publishes a camera that shows a portrait moving along a scripted loop, through\n"
               "the camera device service ($XDG_RUNTIME_DIR/camera-providers), so that Orvello\n"
               "has a face to frame on a computer without a webcam. Prints \"ready <socket>\"\n"
               "once the camera is published; SIGTERM, SIGINT or SIGHUP unpublish it and end\n"
               "the program with status 0.\n"
               "\n"
               "Options:\n"
               "  --name NAME           The camera's name (default: Orvello Demo Camera).\n"
               "  --uid UID             The camera's unique id (default: ORVELLO-DEMO-CAMERA).\n"
               "  --size WxH            The frame size, even numbers from 16 to 4096\n"
               "                        (default: 1280x720).\n"
               "  --fps N               Frames per second, 1 to 120 (default: 30).\n"
               "  --portrait FILE       The picture to show (default: the portrait installed\n"
               "                        with Orvello).\n"
               "  --socket-dir DIR      Where to publish the camera's socket (default:\n"
               "                        $XDG_RUNTIME_DIR/camera-providers).\n"
               "  --loopback-node PATH  The V4L2 loopback device the camera names as its copy\n"
               "                        (for tests of camera lists).\n"
               "  --pipewire            Publish the camera as a PipeWire camera node (media.class\n"
               "                        Video/Source, media.role Camera) instead, as a session\n"
               "                        manager publishes a webcam or a libcamera camera.\n"
               "  --format F            With --pipewire: the picture format sent, bgra, yuy2,\n"
               "                        nv12, i420 or mjpeg (default: bgra).\n"
               "  --node-name NAME      With --pipewire: the node's node.name (default:\n"
               "                        orvello-demo-camera).\n"
               "  --v4l2-path PATH      With --pipewire: the node's api.v4l2.path, as the node\n"
               "                        of a V4L2 camera has (for tests of camera lists).\n"
               "  -h, --help            Show this text and exit.\n"
               "  --version             Show the version and exit.\n",
               stdout);
}

std::optional<int> parseNumber(std::string_view text, int minimum, int maximum)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum ||
        value > maximum) {
        return std::nullopt;
    }
    return value;
}

bool isPrintable(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return !text.empty() && text.size() <= 128;
}

enum class Information { none, help, version };

// Nothing when the command line is wrong (said on standard error) or asks
// only for information (*information says which).
std::optional<ProgramOptions> parseOptions(int argc, char** argv, Information* information)
{
    ProgramOptions program;
    DemoCameraOptions& options = program.camera;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            *information = Information::help;
            return std::nullopt;
        }
        if (option == "--version") {
            *information = Information::version;
            return std::nullopt;
        }
        if (option == "--pipewire") {
            program.isPipeWire = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "orvello-demo-camera: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (option == "--name" && isPrintable(value)) {
            options.name = value;
        } else if (option == "--uid" && isPrintable(value)) {
            options.uid = value;
        } else if (option == "--size") {
            const auto x = value.find('x');
            const auto width = x == std::string_view::npos
                                   ? std::nullopt
                                   : parseNumber(value.substr(0, x), 16, 4096);
            const auto height = x == std::string_view::npos
                                    ? std::nullopt
                                    : parseNumber(value.substr(x + 1), 16, 4096);
            if (!width || !height || *width % 2 != 0 || *height % 2 != 0) {
                std::fprintf(stderr, "orvello-demo-camera: --size wants WxH, even, 16 to 4096\n");
                return std::nullopt;
            }
            options.width = *width;
            options.height = *height;
        } else if (option == "--fps") {
            const auto fps = parseNumber(value, 1, 120);
            if (!fps) {
                std::fprintf(stderr, "orvello-demo-camera: --fps wants 1 to 120\n");
                return std::nullopt;
            }
            options.framesPerSecond = *fps;
        } else if (option == "--portrait") {
            options.portrait = std::string(value);
        } else if (option == "--socket-dir") {
            options.socketDirectory = std::string(value);
        } else if (option == "--loopback-node" && isPrintable(value)) {
            options.loopbackNode = value;
        } else if (option == "--format") {
            const auto format = orvello::demo::parsePipeWireDemoFormat(value);
            if (!format) {
                std::fprintf(
                    stderr,
                    "orvello-demo-camera: --format wants bgra, yuy2, nv12, i420 or mjpeg\n");
                return std::nullopt;
            }
            program.pipewire.format = *format;
        } else if (option == "--node-name" && isPrintable(value)) {
            program.pipewire.nodeName = value;
        } else if (option == "--v4l2-path" && isPrintable(value)) {
            program.pipewire.v4l2Path = value;
        } else {
            std::fprintf(stderr, "orvello-demo-camera: unknown or invalid option %s\n",
                         argv[i - 1]);
            return std::nullopt;
        }
    }
    if (options.portrait.empty()) {
        const auto installed =
            orvello::Bundle::main().resourcesDirectory() / "demo" / "astronaut.png";
        if (std::filesystem::exists(installed)) {
            options.portrait = installed;
        }
        // Head and shoulders of the astronaut photograph: her face then
        // fills about a seventh of the frame's width, as a person at a
        // desk in front of a webcam does.
        options.portraitX = 90;
        options.portraitY = 0;
        options.portraitSide = 290;
    }
    if (options.portrait.empty()) {
        std::fprintf(
            stderr,
            "orvello-demo-camera: no portrait; run scripts/setup (it fetches the photograph) "
            "or pass --portrait FILE\n");
        return std::nullopt;
    }
    return program;
}

} // namespace

int main(int argc, char** argv)
{
    // The signals that end the camera are taken by sigwait below; blocked
    // here, before any thread starts, so no other thread receives them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    // A reader that goes away must not kill the process.
    signal(SIGPIPE, SIG_IGN);

    Information information = Information::none;
    const auto options = parseOptions(argc, argv, &information);
    if (information == Information::help) {
        printHelp();
        return 0;
    }
    if (information == Information::version) {
        std::printf("orvello-demo-camera %s (build %s)\n", orvello::kProgramVersion,
                    orvello::kProgramBuildNumber);
        return 0;
    }
    if (!options) {
        printUsage();
        return 2;
    }
    if (options->isPipeWire) {
        auto node = orvello::demo::PipeWireDemoCamera::create(
            orvello::demo::DemoCamera::create(options->camera), options->camera, options->pipewire);
        if (!node || !node->start()) {
            return 1;
        }
        std::printf("ready pipewire:%s\n", options->pipewire.nodeName.c_str());
        std::fflush(stdout);
        int signalNumber = 0;
        while (sigwait(&endSignals, &signalNumber) != 0) {
        }
        node->stop();
        return 0;
    }
    auto camera = orvello::demo::DemoCamera::create(options->camera);
    if (!camera || !camera->start()) {
        return 1;
    }
    const auto socket = camera->socketPath();
    std::printf("ready %s\n", socket ? socket->c_str() : "");
    std::fflush(stdout);

    int signalNumber = 0;
    while (sigwait(&endSignals, &signalNumber) != 0) {
    }
    camera->stop();
    camera.reset();
    return 0;
}
