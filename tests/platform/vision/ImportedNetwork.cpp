#include "ImportedNetwork.h"

#include "vision/TfliteModel.h"
#include "vision/XnnpackNetwork.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace orvello::vision::testing {

float halfValue(std::uint16_t half)
{
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    // A zero exponent marks a subnormal, a plain multiple of 2^-24; otherwise 1024 restores the
    // implicit leading bit. 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    const float magnitude = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                          : std::ldexp(float(mantissa + 1024), exponent - 25);
    return (half & 0x8000) ? -magnitude : magnitude;
}

Tensor roundedToHalf(Tensor t)
{
    for (float& v : t.data) {
        v = halfValue(floatToHalf(v));
    }
    return t;
}

int addWeights(TestModelBuilder& b, const Tensor& t, bool isHalf)
{
    if (!isHalf) {
        return b.constantFloats(t.shape, t.data);
    }
    const int half = b.constantHalves(t.shape, t.data);
    const int floats = b.activation(t.shape);
    // The caller gets the dequantized tensor's index. Call this before adding the operator that
    // reads it, because operators are written in call order.
    b.addOperator(tflite_op::kDequantize, {half}, {floats});
    return floats;
}

namespace {

// Runs an OpenCV network on an NHWC input; outputs come back flat in NHWC
// order.
std::vector<std::vector<float>> run(TfliteNetwork& network, const Tensor& input)
{
    const int h = input.height(), w = input.width(), c = input.channels();
    const int sizes[] = {1, c, h, w};
    cv::Mat blob(4, sizes, CV_32F);
    float* planes = blob.ptr<float>();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                // OpenCV takes NCHW, so each channel becomes its own h by w plane.
                planes[(std::size_t(k) * h + y) * w + x] = input.at(y, x, k);
            }
        }
    }
    network.net.setInput(blob);
    std::vector<cv::Mat> outputs;
    network.net.forward(outputs, network.outputNames);
    std::vector<std::vector<float>> flat;
    for (const cv::Mat& output : outputs) {
        const float* data = output.ptr<float>();
        flat.emplace_back(data, data + output.total());
    }
    return flat;
}

} // namespace

const char* backendName(InferenceBackend backend)
{
    return backend == InferenceBackend::Xnnpack ? "XNNPACK" : "OpenCV";
}

Result<std::vector<std::vector<float>>> runModel(const std::vector<std::uint8_t>& bytes,
                                                 const Tensor& input, InferenceBackend backend)
{
    std::string error;
    auto model = TfliteModel::parse(bytes, error);
    if (!model) {
        return Error{0, "parse: " + error};
    }
    if (backend == InferenceBackend::OpenCv) {
        Result<TfliteNetwork> network = TfliteImporter::import(*model);
        if (!network) {
            return std::move(network).error();
        }
        return run(*network, input);
    }
    auto network = XnnpackNetwork::build(*model);
    if (!network) {
        return std::move(network).error();
    }
    XnnpackNetwork& xnnpack = **network;
    std::copy(input.data.begin(), input.data.end(), xnnpack.input().begin());
    if (!xnnpack.run()) {
        return Error{0, "run failed"};
    }
    std::vector<std::vector<float>> flat;
    for (std::size_t i = 0; i < xnnpack.outputCount(); ++i) {
        flat.emplace_back(xnnpack.output(i).begin(), xnnpack.output(i).end());
    }
    return flat;
}

void expectClose(const std::vector<float>& actual, const Tensor& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.data.size()) << what;
    double worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // The 1 in the divisor keeps the error absolute near zero: expected 0 tolerates 1e-4,
        // expected 9 about 1e-3.
        const double error =
            std::fabs(double(actual[i]) - expected.data[i]) / (1.0 + std::fabs(expected.data[i]));
        if (!(error <= worst)) {
            worst = error;
            worstAt = i;
        }
    }
    EXPECT_LT(worst, 1e-4) << what << ": element " << worstAt << " is " << actual[worstAt]
                           << ", expected " << expected.data[worstAt];
}

} // namespace orvello::vision::testing
