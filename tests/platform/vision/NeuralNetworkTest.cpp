#include "vision/NeuralNetwork.h"

#include "ImportedNetwork.h"
#include "LogCapture.h"
#include "vision/SequenceRequestHandler.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <unistd.h>

namespace orvello::vision {
namespace {

const std::filesystem::path kModelDirectory = ORVELLO_TEST_MODEL_DIR;

// The shipped models run on XNNPACK, and give what OpenCV gives them on the
// same input, output for output.
TEST(NeuralNetworkTest, TheShippedModelsRunOnXnnpackAsOnOpenCv)
{
    for (const char* file :
         {SequenceRequestHandler::kFaceDetectionModel, SequenceRequestHandler::kFaceLandmarkModel,
          SequenceRequestHandler::kPersonSegmentationModel}) {
        SCOPED_TRACE(file);
        std::string error;
        auto xnnpack = NeuralNetwork::load(kModelDirectory / file, error);
        ASSERT_TRUE(xnnpack) << error;
        auto opencv = NeuralNetwork::load(kModelDirectory / file, error, InferenceBackend::OpenCv);
        ASSERT_TRUE(opencv) << error;
        EXPECT_EQ(xnnpack->backend(), InferenceBackend::Xnnpack);
        EXPECT_EQ(opencv->backend(), InferenceBackend::OpenCv);

        cv::RNG random(7);
        random.fill(xnnpack->input(), cv::RNG::UNIFORM, 0.0f, 1.0f);
        xnnpack->input().copyTo(opencv->input());
        std::vector<cv::Mat> fast, reference;
        ASSERT_TRUE(xnnpack->run(fast));
        ASSERT_TRUE(opencv->run(reference));
        ASSERT_EQ(fast.size(), reference.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            ASSERT_EQ(fast[i].total(), reference[i].total()) << "output " << i;
            const float* a = fast[i].ptr<float>();
            const float* b = reference[i].ptr<float>();
            double worst = 0;
            for (std::size_t k = 0; k < fast[i].total(); ++k) {
                worst = std::max(worst, std::fabs(double(a[k]) - b[k]) / (1.0 + std::fabs(b[k])));
            }
            EXPECT_LT(worst, 1e-3) << "output " << i;
        }
    }
}

// A model XNNPACK cannot take (a concatenation along channels) still loads,
// runs on OpenCV and says so once.
TEST(NeuralNetworkTest, AModelXnnpackRefusesRunsOnOpenCv)
{
    namespace opt = testing::options;
    testing::TestModelBuilder b;
    const int input = b.activation({1, 3, 4, 2}, "input");
    const int gate = b.activation({1, 3, 4, 2});
    b.addOperator(tflite_op::kLogistic, {input}, {gate});
    const int joined = b.activation({1, 3, 4, 4});
    b.addOperator(tflite_op::kConcatenation, {input, gate}, {joined},
                  testing::options_type::kConcatenation, opt::concatenation(3));
    const std::vector<std::uint8_t> bytes = b.build({input}, {joined});
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("orvello-joined-" + std::to_string(::getpid()) + ".tflite");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    orvello::testing::LogCapture log;
    std::string error;
    auto network = NeuralNetwork::load(path, error);
    std::filesystem::remove(path);
    ASSERT_TRUE(network) << error;
    EXPECT_EQ(network->backend(), InferenceBackend::OpenCv);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              path.filename().string() +
                  " runs on OpenCV: op1: only a model output joined along its outermost axis can "
                  "be concatenated");

    const testing::Tensor in = testing::randomTensor({1, 3, 4, 2}, 5);
    for (int c = 0; c < 2; ++c) {
        cv::Mat plane = network->inputPlane(c);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                plane.at<float>(y, x) = in.at(y, x, c);
            }
        }
    }
    std::vector<cv::Mat> outputs;
    ASSERT_TRUE(network->run(outputs));
    ASSERT_EQ(outputs.size(), 1u);
    const float* out = outputs[0].ptr<float>();
    testing::expectClose(std::vector<float>(out, out + outputs[0].total()),
                         testing::concatenate({in, testing::logistic(in)}, 3), "joined");
}

} // namespace
} // namespace orvello::vision
