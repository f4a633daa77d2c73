#pragma once

#include <vector>

namespace orvello::vision::testing {

// Straightforward NHWC implementations of the TensorFlow Lite operators, for
// checking the imported networks. Batch 1 throughout; written for clarity,
// not speed.
struct Tensor {
    std::vector<int> shape; // [1, H, W, C] unless noted
    std::vector<float> data;

    int height() const { return shape[1]; }
    int width() const { return shape[2]; }
    int channels() const { return shape[3]; }
    float at(int y, int x, int c) const
    {
        return data[(std::size_t(y) * width() + x) * channels() + c];
    }
    float& at(int y, int x, int c) { return data[(std::size_t(y) * width() + x) * channels() + c]; }
};

Tensor makeTensor(std::vector<int> shape, float fill = 0);
Tensor randomTensor(std::vector<int> shape, unsigned seed, float low = -1, float high = 1);

// filter [O, kH, kW, I]; SAME pads floor(total / 2) before.
Tensor conv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
              int strideH, int strideW, bool isSame, int dilationH = 1, int dilationW = 1);
// filter [1, kH, kW, C × multiplier]
Tensor depthwiseConv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
                       int strideH, int strideW, bool isSame);
// filter [O, kH, kW, I]; output size input × stride (SAME).
Tensor transposedConv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
                        int stride);
// pads: before/after for H, W, C
Tensor pad(const Tensor& input, int top, int bottom, int left, int right, int front, int back);
Tensor pool(const Tensor& input, bool isMax, int kernelH, int kernelW, int strideH, int strideW,
            bool isSame);
Tensor meanOverSpace(const Tensor& input); // [1, 1, 1, C]
Tensor resizeBilinearHalfPixel(const Tensor& input, int height, int width);
// b has the same shape as a, or is per channel ([C] or [1, 1, 1, C]).
Tensor add(const Tensor& a, const Tensor& b);
Tensor multiply(const Tensor& a, const Tensor& b);
Tensor relu(const Tensor& input);
Tensor prelu(const Tensor& input, const std::vector<float>& slopes);
Tensor hardSwish(const Tensor& input);
Tensor logistic(const Tensor& input);
// Any rank; concatenation of the row-major element blocks along `axis`.
Tensor concatenate(const std::vector<Tensor>& inputs, int axis);

} // namespace orvello::vision::testing
