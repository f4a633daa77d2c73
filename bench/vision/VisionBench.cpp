// Per-model inference time on XNNPACK (the calling thread) and on OpenCV
// DNN limited to one and to two threads (the pipeline's budget is two
// cores), and per-frame request time as the pipeline runs it. Prints the
// machine's core count first.

#include "vision/FaceDetector.h"
#include "vision/FaceLandmarker.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/NeuralNetwork.h"
#include "vision/PersonSegmentationRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

namespace {

using namespace orvello::vision;

const std::filesystem::path kModelDirectory = ORVELLO_BENCH_MODEL_DIR;

// A 1280 × 720 camera frame with the test portrait's head filling a fifth of
// its width.
const cv::Mat& cameraFrame()
{
    static const cv::Mat frame = [] {
        cv::Mat canvas(720, 1280, CV_8UC4, cv::Scalar(180, 190, 200, 255));
        const cv::Mat bgr = cv::imread(std::string(ORVELLO_BENCH_FIXTURE_DIR) + "/astronaut.png");
        if (!bgr.empty()) {
            cv::Mat bgra, head;
            cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
            cv::resize(bgra(cv::Rect(100, 10, 250, 250)), head, cv::Size(640, 640), 0, 0,
                       cv::INTER_AREA);
            head.copyTo(canvas(cv::Rect(320, 40, 640, 640)));
        }
        return canvas;
    }();
    return frame;
}

// The argument is OpenCV's thread count; 0 runs the model on XNNPACK.
void inference(benchmark::State& state, const char* file)
{
    const int threads = int(state.range(0));
    cv::setNumThreads(std::max(threads, 1));
    const InferenceBackend backend = threads ? InferenceBackend::OpenCv : InferenceBackend::Xnnpack;
    state.SetLabel(threads ? "OpenCV" : "XNNPACK");
    std::string error;
    auto network = NeuralNetwork::load(kModelDirectory / file, error, backend);
    if (!network) {
        state.SkipWithError(("cannot load " + std::string(file) + ": " + error).c_str());
        return;
    }
    cv::randu(network->input(), 0.0f, 1.0f);
    std::vector<cv::Mat> outputs;
    network->run(outputs); // warm-up: allocations happen here
    for (auto _ : state) {
        network->run(outputs);
        benchmark::DoNotOptimize(outputs.data());
    }
}

void detectorInference(benchmark::State& state)
{
    inference(state, SequenceRequestHandler::kFaceDetectionModel);
}
void landmarkInference(benchmark::State& state)
{
    inference(state, SequenceRequestHandler::kFaceLandmarkModel);
}
void segmentationInference(benchmark::State& state)
{
    inference(state, SequenceRequestHandler::kPersonSegmentationModel);
}

// A whole frame as the pipeline asks for it with eye lift and blur on:
// landmarks (tracked, so the detector runs every few frames) and the mask.
void landmarksAndSegmentationFrame(benchmark::State& state)
{
    cv::setNumThreads(int(state.range(0)));
    SequenceRequestHandler handler(kModelDirectory);
    PersonSegmentationRequest segmentation;
    {
        FaceLandmarksRequest warmUp;
        handler.perform({&warmUp, &segmentation}, cameraFrame());
    }
    std::size_t faces = 0;
    for (auto _ : state) {
        FaceLandmarksRequest request;
        handler.perform({&request, &segmentation}, cameraFrame());
        faces += request.results().size();
    }
    state.counters["faces/frame"] = double(faces) / double(state.iterations());
}

// Tracking only the face box, as the pipeline does with eye lift off.
void rectanglesFrame(benchmark::State& state)
{
    cv::setNumThreads(int(state.range(0)));
    SequenceRequestHandler handler(kModelDirectory);
    for (auto _ : state) {
        FaceRectanglesRequest request;
        handler.perform({&request}, cameraFrame());
        benchmark::DoNotOptimize(request.results().data());
    }
}

BENCHMARK(detectorInference)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(landmarkInference)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(segmentationInference)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(rectanglesFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(landmarksAndSegmentationFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::printf("cores: %u (the argument of each benchmark is OpenCV's thread count; "
                "0 is XNNPACK on the calling thread)\n",
                std::thread::hardware_concurrency());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
