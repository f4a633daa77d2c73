#include "vision/NeuralNetwork.h"

#include "vision/SequenceRequestHandler.h"

#include <cmath>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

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

} // namespace
} // namespace orvello::vision
