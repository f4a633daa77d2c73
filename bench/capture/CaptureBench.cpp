// Per-frame cost of the capture thread's conversion to BGRA at 1920 x 1080:
// MJPEG (libjpeg-turbo), YUYV and NV12 (libyuv), through FrameConverter into
// a pooled shared-memory buffer, one frame at a time on one thread.

#include "capture/FrameConverter.h"
#include "media/PixelBufferPool.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <libyuv/convert_from_argb.h>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

using orvello::capture::CameraFrameLayout;
using orvello::capture::FrameConverter;

// The three benchmarks share one synthetic picture, built on first use, so the formats are
// compared on the same content. Each encodes it once, before timing starts, and passes the bytes
// to convertFrames with a layout describing them. The layout's last value has to match the row
// size the encoder wrote: 3840 for YUYV, 1920 for NV12, and 0 for MJPEG, which has no fixed rows.
// convertFrames then times buffer acquisition and conversion together.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A 1920 x 1080 BGRA picture of a person: the astronaut photograph scaled up,
// with a little sensor-like noise so it compresses like a camera picture.
const cv::Mat& picture()
{
    static const cv::Mat bgra = [] {
        cv::Mat photo = cv::imread(ORVELLO_BENCH_PORTRAIT, cv::IMREAD_COLOR);
        // imread returns an empty matrix for an unreadable file instead of throwing, so the
        // fallbacks run in turn, ending with a plain 640 x 480 colour that needs no file.
        if (photo.empty()) {
            photo = cv::imread(ORVELLO_BENCH_FIXTURE, cv::IMREAD_COLOR);
        }
        if (photo.empty()) {
            photo = cv::Mat(480, 640, CV_8UC3, cv::Scalar(120, 140, 160));
        }
        cv::Mat scaled;
        cv::resize(photo, scaled, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_CUBIC);
        cv::Mat noise(scaled.size(), CV_8UC3);
        // Noise is added after scaling, so the interpolation cannot smooth it away. Both the noise
        // and the sum saturate at 0 to 255.
        cv::randn(noise, cv::Scalar(0, 0, 0), cv::Scalar(3, 3, 3));
        scaled += noise;
        cv::Mat result;
        cv::cvtColor(scaled, result, cv::COLOR_BGR2BGRA);
        return result;
    }();
    return bgra;
}

std::vector<std::uint8_t> mjpegFrame(int quality)
{
    tjhandle compressor = tjInitCompress();
    // A null pointer with size 0 makes TurboJPEG allocate the output. It has to be released with
    // tjFree, after the vector has copied it.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(compressor, picture().data, kWidth, int(picture().step), kHeight, TJPF_BGRA, &jpeg,
                &size, TJSAMP_422, quality, 0);
    std::vector<std::uint8_t> frame(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(compressor);
    return frame;
}

std::vector<std::uint8_t> yuyvFrame()
{
    std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 2);
    libyuv::ARGBToYUY2(picture().data, int(picture().step), frame.data(), kWidth * 2, kWidth,
                       kHeight);
    return frame;
}

std::vector<std::uint8_t> nv12Frame()
{
    // 2,073,600 luma bytes are followed by 1,036,800 bytes of interleaved chroma, 3,110,400 in
    // all. Chroma rows are also 1920 bytes: 960 pairs of two.
    std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 3 / 2);
    libyuv::ARGBToNV12(picture().data, int(picture().step), frame.data(), kWidth,
                       frame.data() + std::size_t(kWidth) * kHeight, kWidth, kWidth, kHeight);
    return frame;
}

void convertFrames(benchmark::State& state, const CameraFrameLayout& layout,
                   const std::vector<std::uint8_t>& frame)
{
    const auto pool = orvello::media::PixelBufferPool::create(
        {kWidth, kHeight, orvello::media::kPixelFormat32BGRA, true});
    // Pool and converter are made once, so their construction stays out of the timing.
    FrameConverter converter;
    for (auto _ : state) {
        auto buffer = pool->createPixelBuffer();
        if (!converter.convert(layout, frame.data(), frame.size(), *buffer)) {
            state.SkipWithError("conversion failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(buffer->baseAddress());
    }
    state.counters["frame_bytes"] = double(frame.size());
    // kIsRate divides by elapsed time, wall time here because of UseRealTime: 500 iterations in 2
    // s show as 250.
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mjpeg1080pToBgra(benchmark::State& state)
{
    const auto frame = mjpegFrame(int(state.range(0)));
    convertFrames(state, {V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0}, frame);
}
// The arguments are JPEG qualities, read through state.range(0).
BENCHMARK(BM_Mjpeg1080pToBgra)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Yuyv1080pToBgra(benchmark::State& state)
{
    convertFrames(state, {V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2}, yuyvFrame());
}
BENCHMARK(BM_Yuyv1080pToBgra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Nv121080pToBgra(benchmark::State& state)
{
    convertFrames(state, {V4L2_PIX_FMT_NV12, kWidth, kHeight, kWidth}, nv12Frame());
}
BENCHMARK(BM_Nv121080pToBgra)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::printf("nproc: %ld (hardware threads: %u); one conversion thread\n",
                sysconf(_SC_NPROCESSORS_ONLN), std::thread::hardware_concurrency());
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so whatever remains is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
