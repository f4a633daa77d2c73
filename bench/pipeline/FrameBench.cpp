// Measures CameraPipeline::processFrame per frame, as the video queue runs it,
// on camera frames of a real face at 1280 x 720 and 1920 x 1080: with face
// tracking only, and with every effect on. The threads are the application's
// (OpenCV's loops on the calling thread, two render threads). Prints p50 and p99 per configuration,
// the floor (one plain copy of a 1920 x 1080 BGRA frame) and, when ffmpeg is installed, an
// equivalent ffmpeg filter chain (crop, scale, gblur, eq) over the same frames. Besides wall time
// it prints the CPU of the whole process per frame, every thread counted. The
// frames go to a stand-in of the virtual camera's sink, drained after each
// frame as the extension does; only error lines of the log are printed.
//
// With --mjpeg the frames arrive as a webcam sends them, MJPEG (4:2:2,
// quality 85) at 1920 x 1080 and 3840 x 2160, and each is decoded by the
// capture thread's converter into a pooled buffer before processFrame: the
// figures are then decode + frame path, with the decode's share apart.

#include "FakeSink.h"
#include "capture/FrameConverter.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "foundation/Log.h"
#include "media/PixelBufferPool.h"
#include "pipeline/CameraPipeline.h"
#include "pipeline/FramePathThreads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <linux/videodev2.h>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace orvello;
using Clock = std::chrono::steady_clock;

namespace {

// A sequence of frames of the portrait's head drifting slowly, as a person
// in front of a webcam does.
void forEachScene(const cv::Mat& head, cv::Size size, int count,
                  const std::function<void(const cv::Mat& bgr)>& use)
{
    const int side = size.height * 2 / 3;
    cv::Mat scaled;
    cv::resize(head, scaled, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    for (int i = 0; i < count; ++i) {
        cv::Mat canvas(size, CV_8UC3, cv::Scalar(70, 80, 90));
        const int x = size.width / 2 - side / 2 + int(40 * std::sin(i * 0.05));
        const int y = size.height / 6 + int(10 * std::cos(i * 0.07));
        scaled.copyTo(canvas(cv::Rect(x, y, side, side)));
        use(canvas);
    }
}

std::vector<media::PixelBufferRef> makeFrames(const cv::Mat& head, cv::Size size, int count)
{
    std::vector<media::PixelBufferRef> frames;
    forEachScene(head, size, count, [&](const cv::Mat& canvas) {
        auto buffer =
            media::PixelBuffer::create(size.width, size.height, media::kPixelFormat32BGRA);
        cv::Mat target(size, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
        cv::cvtColor(canvas, target, cv::COLOR_BGR2BGRA);
        frames.push_back(buffer);
    });
    return frames;
}

// The same scenes as a UVC webcam sends them: baseline JPEG, 4:2:2, with a
// little sensor noise so that they compress like a camera's pictures.
std::vector<std::vector<std::uint8_t>> makeMjpegFrames(const cv::Mat& head, cv::Size size,
                                                       int count, int quality)
{
    std::vector<std::vector<std::uint8_t>> frames;
    tjhandle compressor = tjInitCompress();
    cv::RNG random(20270103);
    cv::Mat noise(size, CV_8UC3);
    forEachScene(head, size, count, [&](const cv::Mat& canvas) {
        random.fill(noise, cv::RNG::NORMAL, 0, 3);
        cv::Mat noisy;
        cv::add(canvas, noise, noisy);
        unsigned char* jpeg = nullptr;
        unsigned long jpegSize = 0;
        if (tjCompress2(compressor, noisy.data, size.width, int(noisy.step), size.height, TJPF_BGR,
                        &jpeg, &jpegSize, TJSAMP_422, quality, 0) == 0) {
            frames.emplace_back(jpeg, jpeg + jpegSize);
        }
        tjFree(jpeg);
    });
    tjDestroy(compressor);
    return frames;
}

struct Figures {
    double p50;
    double p99;
    double mean;
    double cpuPerFrame = -1; // CPU of the whole process per frame, every thread
    double decodeP50 = -1;   // MJPEG: the decode's share of each frame
    double decodeMean = -1;
};

double processCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

Figures summarise(std::vector<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double q) {
        return milliseconds[std::min(milliseconds.size() - 1,
                                     std::size_t(q * milliseconds.size()))];
    };
    double sum = 0;
    for (double value : milliseconds) {
        sum += value;
    }
    return {at(0.50), at(0.99), sum / double(milliseconds.size())};
}

// Takes every frame out of the sink queue, as the extension does, so the
// frames return to the renderer's pool.
void drainSink(orvello::testing::FakeSink& sink)
{
    std::lock_guard lock(sink.mutex);
    while (sink.queue && sink.queue->dequeue()) {
    }
}

// The camera frame for each step: a ready BGRA frame, or an MJPEG frame
// decoded as the capture thread does. Returns null when there is none.
using FrameSource = std::function<media::PixelBufferRef(std::size_t index)>;

Figures measurePipeline(std::size_t count, const FrameSource& frameAt, const VideoEffects& effects,
                        bool tracking, std::vector<double>* decodeTimes = nullptr)
{
    const auto sink = std::make_shared<orvello::testing::FakeSink>();
    CameraPipeline::Environment environment;
    environment.cameraDevices = sink;
    environment.modelDirectory = ORVELLO_BENCH_MODEL_DIR;
    auto pipeline = CameraPipeline::create(std::move(environment));
    pipeline->setFaceTrackingEnabled(tracking);
    pipeline->setCurrentEffects(effects);
    pipeline->videoProcessingQueueForTesting().sync(
        [&] { pipeline->beginAcceptingFramesForTesting(); });

    std::vector<double> times;
    const int warmUp = 20;
    double cpuAtWarmUp = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (int(i) == warmUp) {
            cpuAtWarmUp = processCpuMilliseconds();
            if (decodeTimes) {
                decodeTimes->clear();
            }
        }
        const auto decodeStart = Clock::now();
        auto frame = frameAt(i);
        const double decode =
            std::chrono::duration<double, std::milli>(Clock::now() - decodeStart).count();
        if (!frame) {
            std::fprintf(stderr, "orvello-frame-bench: frame %zu could not be made\n", i);
            break;
        }
        if (decodeTimes) {
            decodeTimes->push_back(decode);
        }
        const media::SampleBuffer sample(std::move(frame), true, nullptr, {});
        double elapsed = 0;
        pipeline->videoProcessingQueueForTesting().sync([&] {
            const auto start = Clock::now();
            pipeline->processFrame(sample);
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
        drainSink(*sink);
        // Deliver the preview, as the application's main thread does, so
        // its frame returns to the pool.
        dispatch::RunLoop::runPending();
        if (int(i) >= warmUp) {
            times.push_back(elapsed + (decodeTimes ? decode : 0));
        }
    }
    if (times.empty()) {
        return {-1, -1, -1};
    }
    Figures figures = summarise(times);
    if (decodeTimes && !decodeTimes->empty()) {
        const Figures decoding = summarise(*decodeTimes);
        figures.decodeP50 = decoding.p50;
        figures.decodeMean = decoding.mean;
    }
    if (!times.empty()) {
        figures.cpuPerFrame = (processCpuMilliseconds() - cpuAtWarmUp) / double(times.size());
    }
    return figures;
}

Figures measureFloor(int count)
{
    auto source = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    auto target = media::PixelBuffer::create(1920, 1080, media::kPixelFormat32BGRA);
    std::memset(source->baseAddress(), 7, source->dataSize());
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        std::memcpy(target->baseAddress(), source->baseAddress(), source->dataSize());
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return summarise(times);
}

// Runs ffmpeg over the same frames (raw BGRA in a temporary file) with a
// filter chain doing what the pipeline does with blur and colour on; returns
// milliseconds per frame, or a negative value when ffmpeg is not there.
double measureFfmpeg(const std::vector<media::PixelBufferRef>& frames)
{
    const int width = frames.front()->width();
    const int height = frames.front()->height();
    char path[] = "/tmp/orvello-frame-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    {
        std::ofstream raw(path, std::ios::binary);
        for (const auto& frame : frames) {
            for (int y = 0; y < height; ++y) {
                raw.write(reinterpret_cast<const char*>(frame->baseAddress() +
                                                        std::size_t(y) * frame->bytesPerRow()),
                          std::streamsize(width) * 4);
            }
        }
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string sigma = std::to_string(width * 21.5 / 1920);
    const std::string filter =
        "crop=iw*0.625:ih*0.625:iw*0.1875:ih*0.1875,scale=1920:1080,gblur=sigma=" + sigma +
        ",eq=brightness=0.05:contrast=1.1:saturation=1.1";
    std::vector<std::string> arguments{
        "ffmpeg", "-loglevel", "error",    "-threads", "2",    "-filter_threads",
        "2",      "-f",        "rawvideo", "-pix_fmt", "bgra", "-s",
        size,     "-i",        path,       "-vf",      filter, "-f",
        "null",   "-"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t child = -1;
    if (posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        unlink(path);
        return -1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    unlink(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return total / double(frames.size());
}

void print(const char* name, const Figures& figures)
{
    std::printf("  %-44s p50 %6.2f ms   p99 %6.2f ms   mean %6.2f ms", name, figures.p50,
                figures.p99, figures.mean);
    if (figures.cpuPerFrame >= 0) {
        std::printf("   CPU %6.2f ms", figures.cpuPerFrame);
    }
    if (figures.decodeP50 >= 0) {
        std::printf("   (decode p50 %5.2f, mean %5.2f ms)", figures.decodeP50, figures.decodeMean);
    }
    std::printf("\n");
}

FrameSource readyFrames(const std::vector<media::PixelBufferRef>& frames)
{
    return [&frames](std::size_t index) {
        return frames[index % frames.size()];
    };
}

// Decodes into a pooled buffer with one converter, as the capture thread
// does; the buffer returns to the pool once the pipeline lets it go.
FrameSource decodedFrames(const std::vector<std::vector<std::uint8_t>>& frames, cv::Size size)
{
    auto converter = std::make_shared<capture::FrameConverter>();
    auto pool =
        media::PixelBufferPool::create({size.width, size.height, media::kPixelFormat32BGRA, true});
    const capture::CameraFrameLayout layout{V4L2_PIX_FMT_MJPEG, std::uint32_t(size.width),
                                            std::uint32_t(size.height), 0};
    return [&frames, converter, pool, layout](std::size_t index) -> media::PixelBufferRef {
        const auto& frame = frames[index % frames.size()];
        auto buffer = pool ? pool->createPixelBuffer() : nullptr;
        if (!buffer || !converter->convert(layout, frame.data(), frame.size(), *buffer)) {
            return nullptr;
        }
        return buffer;
    };
}

} // namespace

int main(int argc, char** argv)
{
    // orvello-frame-bench [frames] [--opencv-render-threads] [--mjpeg]:
    // OpenCV's loops on the calling thread (the application's policy), or on
    // the two render threads; ready BGRA frames, or MJPEG decoded first.
    int count = 220;
    auto openCvThreads = FramePathOpenCvThreads::callingThread;
    bool mjpeg = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--opencv-render-threads") == 0) {
            openCvThreads = FramePathOpenCvThreads::renderThreads;
        } else if (std::strcmp(argv[i], "--mjpeg") == 0) {
            mjpeg = true;
        } else {
            count = std::max(40, std::atoi(argv[i]));
        }
    }
    const cv::Mat photo =
        cv::imread(std::string(ORVELLO_BENCH_FIXTURE_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(
            stderr, "orvello-frame-bench: the test portrait is missing; run scripts/setup first\n");
        return 1;
    }
    const cv::Mat head = photo(cv::Rect(100, 10, 250, 250)).clone();
    // The sink connector reports each connection and its first frame; only
    // errors are worth a line here.
    setLogSink([](const std::string& category, LogLevel level, const std::string& message) {
        if (level == LogLevel::Error) {
            std::fprintf(stderr, "error: %s: %s\n", category.c_str(), message.c_str());
        }
    });
    // The application's threads, whatever the number of cores.
    applyFramePathThreadPolicy(openCvThreads);
    // The pipeline watches the camera device service's directory.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        static char directory[] = "/tmp/orvello-frame-bench-runtime-XXXXXX";
        if (mkdtemp(directory)) {
            setenv("XDG_RUNTIME_DIR", directory, 1);
        }
    }

    VideoEffects trackingOnly;
    VideoEffects everything;
    everything.isBackgroundBlurEnabled = true;
    everything.isEyeContactEnabled = true;
    everything.isMirrored = true;
    everything.brightness = 0.05;
    everything.contrast = 1.1;
    everything.saturation = 1.1;
    everything.warmth = 0.3;

    std::printf("processFrame per frame, OpenCV loops %s, %d frames after 20 of warm-up, "
                "%u cores on this machine\n",
                openCvThreads == FramePathOpenCvThreads::callingThread
                    ? "on the calling thread"
                    : "on the two render threads",
                count - 20, std::thread::hardware_concurrency());
    if (mjpeg) {
        for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
            // Sixty scenes, sent over and over: encoding 4K frames is slow, and
            // the head drifts back by a few pixels only where they repeat.
            const auto frames = makeMjpegFrames(head, size, std::min(count, 60), 85);
            if (frames.empty()) {
                std::fprintf(stderr, "orvello-frame-bench: no MJPEG frame could be encoded\n");
                return 1;
            }
            std::size_t bytes = 0;
            for (const auto& frame : frames) {
                bytes += frame.size();
            }
            std::printf("%dx%d MJPEG camera frames (4:2:2, quality 85, %zu KB on average), "
                        "decoded, then processFrame\n",
                        size.width, size.height, bytes / 1024 / frames.size());
            std::vector<double> decodeTimes;
            print("tracking only", measurePipeline(std::size_t(count), decodedFrames(frames, size),
                                                   trackingOnly, true, &decodeTimes));
            print("every effect (eye lift, blur, mirror, colour)",
                  measurePipeline(std::size_t(count), decodedFrames(frames, size), everything, true,
                                  &decodeTimes));
        }
        return 0;
    }
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        const auto frames = makeFrames(head, size, count);
        std::printf("%dx%d camera frames\n", size.width, size.height);
        print("tracking only",
              measurePipeline(frames.size(), readyFrames(frames), trackingOnly, true));
        print("every effect (eye lift, blur, mirror, colour)",
              measurePipeline(frames.size(), readyFrames(frames), everything, true));
        const double ffmpeg = measureFfmpeg(frames);
        if (ffmpeg >= 0) {
            std::printf("  %-44s %6.2f ms per frame (whole run, incl. start-up)\n",
                        "ffmpeg crop,scale,gblur,eq (2 threads)", ffmpeg);
        } else {
            std::printf("  ffmpeg not available: no reference\n");
        }
    }
    print("floor: one copy of a 1920x1080 BGRA frame", measureFloor(count));
    return 0;
}
