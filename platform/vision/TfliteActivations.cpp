/*
 * Provides hard swish and the logistic function as OpenCV DNN layers. Each function is a plain
 * loop over a flat float array, and a template wraps it in a layer class of its own. OpenCV asks
 * the layer for its output shape, then calls forward, which checks the tensors and runs the
 * function directly or in stripes across threads. Both functions work element by element, so the
 * stripes need no coordination. The registration at the end must run before a network is built
 * with these layer types.
 */
#include "vision/TfliteActivations.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.details.hpp>

namespace orvello::vision {

namespace {

// x · min(max(x / 6 + 1/2, 0), 1), which is x · ReLU6(x + 3) / 6.
void hardSwish(const float* in, float* out, std::size_t count)
{
    // The vector loop leaves i at the first element it did not cover, and the scalar loop finishes
    // from there, so any count works. For example, x = -4 has gate max(-0.17, 0) = 0 and gives 0,
    // while x = 1 has gate 0.667 and gives 0.667.
    std::size_t i = 0;
#if CV_SIMD
    const cv::v_float32 sixth = cv::vx_setall_f32(1.0f / 6.0f);
    const cv::v_float32 half = cv::vx_setall_f32(0.5f);
    const cv::v_float32 zero = cv::vx_setzero_f32();
    const cv::v_float32 one = cv::vx_setall_f32(1.0f);
    constexpr std::size_t lanes = cv::v_float32::nlanes;
    for (; i + lanes <= count; i += lanes) {
        const cv::v_float32 x = cv::vx_load(in + i);
        const cv::v_float32 gate = cv::v_min(cv::v_max(cv::v_fma(x, sixth, half), zero), one);
        cv::v_store(out + i, x * gate);
    }
#endif
    for (; i < count; ++i) {
        const float x = in[i];
        out[i] = x * std::min(std::max(std::fma(x, 1.0f / 6.0f, 0.5f), 0.0f), 1.0f);
    }
}

// 1 / (1 + e^-x), with OpenCV's vectorised exponential.
void logistic(const float* in, float* out, std::size_t count)
{
    std::size_t i = 0;
#if CV_SIMD
    constexpr std::size_t lanes = cv::v_float32::nlanes;
    for (; i + lanes <= count; i += lanes) {
        cv::v_store(out + i, cv::vx_setzero_f32() - cv::vx_load(in + i));
    }
#endif
    for (; i < count; ++i) {
        out[i] = -in[i];
    }
    // This matrix is only a header over out, so the exponential overwrites the negated inputs
    // where they lie. From here on only out is read, which keeps the function correct when in and
    // out are the same array.
    cv::Mat values(1, int(count), CV_32F, out);
    cv::exp(values, values);
    // The final pass starts over at the first element, now holding e^-x. For x = 0 that is 1,
    // giving 1 / (1 + 1) = 0.5.
    i = 0;
#if CV_SIMD
    const cv::v_float32 one = cv::vx_setall_f32(1.0f);
    for (; i + lanes <= count; i += lanes) {
        cv::v_store(out + i, one / (one + cv::vx_load(out + i)));
    }
#endif
    for (; i < count; ++i) {
        out[i] = 1.0f / (1.0f + out[i]);
    }
}

using Elementwise = void (*)(const float*, float*, std::size_t);

// One float32 input, one output of its shape; may work in place.
template <Elementwise function> class ElementwiseLayer final : public cv::dnn::Layer {
public:
    explicit ElementwiseLayer(const cv::dnn::LayerParams& params) : Layer(params) {}

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params)
    {
        return cv::makePtr<ElementwiseLayer>(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override
    {
        CV_Assert(inputs.size() == 1);
        outputs.assign(1, inputs[0]);
        // Returning true tells OpenCV that the output may share the input's memory. An elementwise
        // function added here must therefore read an element before overwriting it.
        return true;
    }

    void forward(cv::InputArrayOfArrays inputArrays, cv::OutputArrayOfArrays outputArrays,
                 cv::OutputArrayOfArrays) override
    {
        std::vector<cv::Mat> inputs, outputs;
        inputArrays.getMatVector(inputs);
        outputArrays.getMatVector(outputs);
        CV_Assert(inputs.size() == 1 && outputs.size() == 1);
        const cv::Mat& in = inputs[0];
        cv::Mat& out = outputs[0];
        // The functions take bare pointers and one count, so both tensors must be float32 without
        // gaps between rows.
        CV_Assert(in.type() == CV_32F && out.type() == CV_32F && in.total() == out.total() &&
                  in.isContinuous() && out.isContinuous());
        const float* source = in.ptr<float>();
        float* destination = out.ptr<float>();
        const std::size_t count = in.total();
        // Stripes large enough that a thread's start-up is worth it.
        constexpr std::size_t kStripe = 16384;
        // Rounds up, so 40000 elements make 3 stripes, the last holding the remaining 7232.
        const int stripes = int((count + kStripe - 1) / kStripe);
        if (stripes <= 1) {
            function(source, destination, count);
            return;
        }
        cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
            const std::size_t begin = std::size_t(range.start) * kStripe;
            // One range may span several stripes. The minimum stops the last one at the end of the
            // tensor.
            const std::size_t end = std::min(count, std::size_t(range.end) * kStripe);
            function(source + begin, destination + begin, end - begin);
        });
    }
};

} // namespace

void registerTfliteActivations()
{
    static std::once_flag once;
    // Concurrent callers wait here until the registration has finished, so the types are known to
    // each of them on return.
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(kTfliteHardSwishLayer,
                                             ElementwiseLayer<hardSwish>::create);
        cv::dnn::LayerFactory::registerLayer(kTfliteLogisticLayer,
                                             ElementwiseLayer<logistic>::create);
    });
}

} // namespace orvello::vision
