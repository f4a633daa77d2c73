// orvello-contact-sheet: reads Orvello Camera through PipeWire while the
// demo camera plays its scene and writes a contact sheet (PNG) of the demo
// camera's picture beside what Orvello Camera showed at the same moments of
// the scene, with the frame rate, the latency and how often a face check
// found the framed face.
//
//   orvello-contact-sheet FILE [--seconds S] [--settle S] [--node NAME]
//                         [--scene-clock FILE] [--model-dir DIR] [--picture-width N]
//
// Which moment of the scene a frame of Orvello Camera shows: the demo camera
// keeps its scene to the host clock from the start it writes to its scene
// clock file, so a frame that reaches this reader at host time R shows the
// scene at R - start - latency. The latency is measured on the scene's jump
// (one frame in which the person steps far to the left): the first frame of
// Orvello Camera in which the face leaves its place shows that frame. The
// picture of the demo camera for any moment is then drawn again with the
// scene's own code, exactly as the camera drew it.

#include "ContactSheet.h"
#include "DemoPicture.h"
#include "PipeWireFrameReader.h"
#include "ProgramVersion.h"
#include "SceneClock.h"
#include "foundation/Bundle.h"
#include "media/HostClock.h"
#include "vision/FaceDetector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orvello::sheet {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
// Every frame is kept, reduced, until the reading ends: two loops of the
// scene at the widest pictures are about 750 MB, the default 170 MB.
constexpr double kLongestSeconds = 48;
constexpr int kWidestPicture = 480;

constexpr const char* kUsage =
    "Usage: orvello-contact-sheet FILE [--seconds S] [--settle S] [--node NAME]\n"
    "                             [--scene-clock FILE] [--model-dir DIR] [--picture-width N]\n"
    "  or:  orvello-contact-sheet --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Reads Orvello Camera through PipeWire, as any program would, while the demo\n"
    "camera plays its scene, and writes FILE, a PNG contact sheet: the demo camera's\n"
    "picture beside what Orvello Camera showed at the same moments of the scene,\n"
    "each pair captioned with its time in the scene and what a face check found.\n"
    "Prints the frame rate, the latency from the demo camera's picture to this\n"
    "reader, and in how many frames the face check found the framed face.\n"
    "\n"
    "The demo camera must have been started with --scene-clock (scripts/run does).\n"
    "\n"
    "Options:\n"
    "  --seconds S         How long to read, after the settling time, 0.5 to 48\n"
    "                      (default 24, one whole scene).\n"
    "  --settle S          Seconds left out after the first frame, while the\n"
    "                      framing finds the face, up to 48 (default 2).\n"
    "  --node NAME         The PipeWire node to read (default orvello-camera).\n"
    "  --scene-clock FILE  The demo camera's scene clock (default\n"
    "                      $XDG_RUNTIME_DIR/orvello-demo-scene).\n"
    "  --model-dir DIR     Where the face detector's model is (default: the models\n"
    "                      installed with Orvello).\n"
    "  --picture-width N   The width of each picture on the sheet, 160 to 480\n"
    "                      (default 320). Every frame is kept at this width until\n"
    "                      the reading ends (at 320, about 170 MB for 24 s).\n"
    "\n"
    "Exit status: 0 when the sheet is written and Orvello Camera framed the face at\n"
    "every moment of the sheet where the demo camera's picture holds one; 1 when it\n"
    "did not (a \"warning:\" line says where), or nothing could be read; 2 for a\n"
    "wrong command line.\n";

struct Options {
    std::filesystem::path output;
    double seconds = 24;
    double settle = 2;
    std::string node = "orvello-camera";
    std::filesystem::path sceneClock;
    std::filesystem::path modelDirectory;
    int pictureWidth = 320;
};

std::optional<double> parseSeconds(const std::string& text, double minimum)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) ||
        value < minimum || value > kLongestSeconds) {
        return std::nullopt;
    }
    return value;
}

enum class Parsed { run, help, version, wrong };

Parsed parseOptions(const std::vector<std::string>& arguments, Options& options)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            return Parsed::help;
        }
        if (argument == "--version") {
            return Parsed::version;
        }
        if (!argument.starts_with("--")) {
            if (!options.output.empty()) {
                std::fprintf(stderr, "orvello-contact-sheet: one file only\n");
                return Parsed::wrong;
            }
            options.output = argument;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            std::fprintf(stderr, "orvello-contact-sheet: %s needs a value\n", argument.c_str());
            return Parsed::wrong;
        }
        const std::string& value = arguments[++i];
        if (argument == "--seconds" || argument == "--settle") {
            const auto seconds = parseSeconds(value, argument == "--seconds" ? 0.5 : 0);
            if (!seconds) {
                std::fprintf(stderr, "orvello-contact-sheet: %s wants seconds, %s to %.0f\n",
                             argument.c_str(), argument == "--seconds" ? "0.5" : "0",
                             kLongestSeconds);
                return Parsed::wrong;
            }
            (argument == "--seconds" ? options.seconds : options.settle) = *seconds;
        } else if (argument == "--node" && !value.empty()) {
            options.node = value;
        } else if (argument == "--scene-clock" && !value.empty()) {
            options.sceneClock = value;
        } else if (argument == "--model-dir" && !value.empty()) {
            options.modelDirectory = value;
        } else if (argument == "--picture-width") {
            const int width = std::atoi(value.c_str());
            if (width < 160 || width > kWidestPicture || std::to_string(width) != value) {
                std::fprintf(stderr, "orvello-contact-sheet: --picture-width wants 160 to %d\n",
                             kWidestPicture);
                return Parsed::wrong;
            }
            options.pictureWidth = width;
        } else {
            std::fprintf(stderr, "orvello-contact-sheet: unknown or invalid option %s\n",
                         argument.c_str());
            return Parsed::wrong;
        }
    }
    if (options.output.empty()) {
        std::fprintf(stderr, "orvello-contact-sheet: no file to write\n");
        return Parsed::wrong;
    }
    return Parsed::run;
}

FaceFinding findFace(vision::FaceDetector& detector, const cv::Mat& bgra)
{
    const auto faces = detector.detect(bgra);
    if (faces.empty()) {
        return {};
    }
    const auto& box = faces.front().box;
    return {true, (box.x + box.width / 2) / double(bgra.cols), box.width / double(bgra.cols)};
}

double median(std::vector<std::int64_t> values)
{
    std::sort(values.begin(), values.end());
    return double(values[values.size() / 2]);
}

int run(const Options& options)
{
    std::string error;
    std::filesystem::path clockPath = options.sceneClock;
    if (clockPath.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        clockPath =
            std::filesystem::path(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") /
            "orvello-demo-scene";
    }
    const auto clock = demo::SceneClock::read(clockPath, &error);
    if (!clock) {
        std::fprintf(stderr,
                     "orvello-contact-sheet: %s (the sheet needs the demo camera, started with "
                     "--scene-clock as scripts/run starts it)\n",
                     error.c_str());
        return kExitFailure;
    }
    const auto picture = demo::DemoPicture::create(clock->portrait, clock->width, clock->height,
                                                   clock->framesPerSecond, &error);
    if (!picture) {
        std::fprintf(stderr, "orvello-contact-sheet: %s\n", error.c_str());
        return kExitFailure;
    }
    const auto models = options.modelDirectory.empty()
                            ? Bundle::main().resourcesDirectory() / "models"
                            : options.modelDirectory;
    const auto detector =
        vision::FaceDetector::load(models / "face_detection_short_range.tflite", error);
    if (!detector) {
        std::fprintf(stderr, "orvello-contact-sheet: %s\n", error.c_str());
        return kExitFailure;
    }

    // Reading: only frames are kept, reduced; the rest comes afterwards.
    PipeWireFrameReader reader(options.node, options.pictureWidth);
    if (!reader.start(&error)) {
        std::fprintf(stderr, "orvello-contact-sheet: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("Reading \"%s\" through PipeWire for %.0f s\n", options.node.c_str(),
                options.settle + options.seconds);
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto waitUntil = Clock::now() + std::chrono::seconds(20);
    while (reader.frameCount() == 0 && reader.streamError().empty() && Clock::now() < waitUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reader.frameCount() == 0) {
        const std::string streamError = reader.streamError();
        std::fprintf(stderr, "orvello-contact-sheet: no frame from \"%s\" in 20 s%s%s\n",
                     options.node.c_str(), streamError.empty() ? "" : ": ", streamError.c_str());
        return kExitFailure;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle + options.seconds));
    reader.stop();
    std::vector<ReceivedFrame> received = reader.takeFrames();
    const std::uint64_t keptFrom =
        received.front().receivedNanoseconds + std::uint64_t(options.settle * 1e9);
    std::erase_if(received,
                  [&](const ReceivedFrame& frame) { return frame.receivedNanoseconds < keptFrom; });
    if (received.size() < 2) {
        std::fprintf(stderr, "orvello-contact-sheet: too few frames (%zu) to make a sheet\n",
                     received.size());
        return kExitFailure;
    }

    // The face check on every frame of Orvello Camera.
    std::vector<SheetFrame> frames;
    frames.reserve(received.size());
    for (const auto& frame : received) {
        frames.push_back({frame.receivedNanoseconds, findFace(*detector, frame.picture)});
    }
    const std::uint64_t first = frames.front().receivedNanoseconds;
    const std::uint64_t last = frames.back().receivedNanoseconds;
    const double span = double(last - first) / 1e9;
    const double rate = double(frames.size() - 1) / span;

    // The latency, from each jump of the scene inside the span.
    const std::uint64_t loop = std::uint64_t(demo::DemoScene::kSeconds * 1e9);
    const std::uint64_t jumpInLoop = 6 * kNanosecondsPerSecond;
    std::vector<std::int64_t> latencies;
    if (last > clock->startNanoseconds) {
        const std::uint64_t fromStart =
            first > clock->startNanoseconds ? first - clock->startNanoseconds : 0;
        for (std::uint64_t jump = clock->startNanoseconds + fromStart / loop * loop + jumpInLoop;
             jump < last; jump += loop) {
            if (jump > first) {
                if (const auto latency = latencyFromJump(frames, jump)) {
                    latencies.push_back(*latency);
                }
            }
        }
    }
    const std::int64_t latency = latencies.empty() ? 0 : std::int64_t(median(latencies));

    // The moment of the scene each frame shows, and the demo camera's
    // picture of it, drawn again.
    const demo::DemoScene& scene = picture->scene();
    std::vector<std::optional<double>> sceneSeconds;
    std::vector<std::uint64_t> sceneFrames;
    for (const auto& frame : frames) {
        const std::int64_t shown = std::int64_t(frame.receivedNanoseconds) - latency -
                                   std::int64_t(clock->startNanoseconds);
        const std::uint64_t sceneFrame = shown >= 0 ? scene.frameAt(std::uint64_t(shown)) : 0;
        sceneFrames.push_back(sceneFrame);
        sceneSeconds.push_back(shown >= 0 ? std::optional(scene.secondsOf(sceneFrame))
                                          : std::nullopt);
    }
    cv::Mat input(picture->height(), picture->width(), CV_8UC4);
    std::map<std::uint64_t, FaceFinding> inputFaces;
    const auto inputFaceOf = [&](std::uint64_t sceneFrame) {
        const auto known = inputFaces.find(sceneFrame);
        if (known != inputFaces.end()) {
            return known->second;
        }
        picture->render(sceneFrame, input);
        return inputFaces[sceneFrame] = findFace(*detector, input);
    };
    int framedCount = 0;
    int inputFaceCount = 0;
    int missedCount = 0;
    // Runs of frames without the framed face where the picture held one.
    std::string missedRuns;
    constexpr std::size_t kNoRun = std::size_t(-1);
    std::size_t runStart = kNoRun;
    for (std::size_t i = 0; i <= frames.size(); ++i) {
        bool isMissed = false;
        if (i < frames.size()) {
            const bool isFramedHere = isFramed(frames[i].outputFace);
            const bool hasInputFace = sceneSeconds[i] && inputFaceOf(sceneFrames[i]).isFound;
            framedCount += isFramedHere ? 1 : 0;
            inputFaceCount += hasInputFace ? 1 : 0;
            isMissed = hasInputFace && !isFramedHere;
            missedCount += isMissed ? 1 : 0;
        }
        if (isMissed && runStart == kNoRun) {
            runStart = i;
        } else if (!isMissed && runStart != kNoRun) {
            char run[64];
            std::snprintf(run, sizeof(run), "%s%.2f s (%zu)", missedRuns.empty() ? "" : ", ",
                          sceneSeconds[runStart].value_or(0), i - runStart);
            missedRuns += run;
            runStart = kNoRun;
        }
    }

    // The pairs of the sheet.
    const double tolerance = std::max(0.25, 2.0 / std::max(rate, 1.0));
    const auto chosen =
        choosePairs(sceneSeconds, sheetMoments(), demo::DemoScene::kSeconds, tolerance);
    std::vector<SheetPair> pairs;
    std::vector<std::string> warnings;
    for (const auto& choice : chosen) {
        SheetPair pair;
        pair.sceneSeconds = *sceneSeconds[choice.frame];
        pair.movement = demo::DemoScene::movementAt(pair.sceneSeconds);
        picture->render(sceneFrames[choice.frame], input);
        pair.inputFace = inputFaceOf(sceneFrames[choice.frame]);
        const cv::Mat& output = received[choice.frame].picture;
        cv::resize(input, pair.input, output.size(), 0, 0, cv::INTER_AREA);
        pair.output = output;
        pair.outputFace = frames[choice.frame].outputFace;
        const bool isMissed = pair.inputFace.isFound && !isFramed(pair.outputFace);
        std::printf("%5.1f s  %-20s  demo camera: %-8s  Orvello Camera: %s\n", pair.sceneSeconds,
                    pair.movement.c_str(), pair.inputFace.isFound ? "face" : "no face",
                    isFramed(pair.outputFace) ? "face framed" : "no face");
        if (isMissed) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "warning: at %.1f s of the scene the demo camera's picture holds a "
                          "face and Orvello Camera's does not",
                          pair.sceneSeconds);
            warnings.push_back(text);
        }
        pairs.push_back(std::move(pair));
    }

    char rateLine[128];
    std::snprintf(rateLine, sizeof(rateLine),
                  "%zu frames of Orvello Camera in %.1f s: %.1f frames/s", frames.size(), span,
                  rate);
    char latencyLine[200];
    if (latencies.empty()) {
        std::snprintf(latencyLine, sizeof(latencyLine),
                      "Latency: not measured (the scene's jump at 6 s is not in the span read)");
    } else {
        std::snprintf(latencyLine, sizeof(latencyLine),
                      "Latency, demo camera to this reader: at most %.0f ms (the scene's jump "
                      "reached it that long after it happened)",
                      double(latency) / 1e6);
    }
    char faceLine[200];
    std::snprintf(faceLine, sizeof(faceLine),
                  "Face check: the framed face in %d of %zu frames; the demo camera's picture "
                  "held a face in %d, %d of them not framed",
                  framedCount, frames.size(), inputFaceCount, missedCount);
    std::printf("%s\n%s\n%s\n", rateLine, latencyLine, faceLine);
    if (!missedRuns.empty()) {
        std::printf("Not framed, from (frames): %s\n", missedRuns.c_str());
    }

    cv::Mat sheet = composeSheet(pairs, {rateLine, latencyLine, faceLine});
    cv::Mat bgr;
    cv::cvtColor(sheet, bgr, cv::COLOR_BGRA2BGR);
    try {
        if (!cv::imwrite(options.output.string(), bgr, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
            std::fprintf(stderr, "orvello-contact-sheet: cannot write %s\n",
                         options.output.c_str());
            return kExitFailure;
        }
    } catch (const cv::Exception& exception) {
        std::fprintf(stderr, "orvello-contact-sheet: cannot write %s: %s\n", options.output.c_str(),
                     exception.what());
        return kExitFailure;
    }
    std::printf("Wrote %s: %zu pairs of the demo camera and Orvello Camera\n",
                options.output.c_str(), pairs.size());
    for (const auto& warning : warnings) {
        std::printf("%s\n", warning.c_str());
    }
    return warnings.empty() ? EXIT_SUCCESS : kExitFailure;
}

} // namespace
} // namespace orvello::sheet

int main(int argc, char** argv)
{
    using namespace orvello::sheet;
#if defined(__SANITIZE_THREAD__)
    // OpenCV's worker threads are not instrumented: ThreadSanitizer would
    // take every parallel loop for a race, and slowly.
    cv::setNumThreads(1);
#endif
    Options options;
    switch (
        parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options)) {
    case Parsed::help:
        std::printf("%s%s", kUsage, kHelp);
        return EXIT_SUCCESS;
    case Parsed::version:
        std::printf("orvello-contact-sheet %s (build %s)\n", orvello::kProgramVersion,
                    orvello::kProgramBuildNumber);
        return EXIT_SUCCESS;
    case Parsed::wrong:
        std::fputs(kUsage, stderr);
        return kExitUsage;
    case Parsed::run:
        break;
    }
    return run(options);
}
