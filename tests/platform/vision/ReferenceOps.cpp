/*
 * Computes expected operator results with plain loops over row-major tensors whose last dimension
 * is the channel. The functions keep no state and return a new tensor, so a test can chain them in
 * the order of the network it checks. The sliding-window operators, apart from the transposed
 * convolution, share one helper for output size and leading padding. Shapes are not checked
 * against each other, so callers must pass matching ones.
 */
#include "ReferenceOps.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvello::vision::testing {

namespace {

// Number of elements: the product of the dimensions. An empty shape gives 1, the size of a scalar,
// and a zero dimension gives 0.
std::size_t count(const std::vector<int>& shape)
{
    std::size_t n = 1;
    for (int d : shape) {
        n *= std::size_t(d);
    }
    return n;
}

// Output size and leading padding of one axis.
void window(int input, int kernel, int stride, int dilation, bool isSame, int& output,
            int& padBefore)
{
    // Dilation spreads the kernel: 3 taps with dilation 2 span 5 inputs.
    const int effective = (kernel - 1) * dilation + 1;
    if (isSame) {
        output = (input + stride - 1) / stride;
        // The total padding is what the last window needs beyond the input. Input 5, kernel 3,
        // stride 2 gives output 3 and total 2, so 1 before; input 4 gives output 2 and total 1, so
        // 0 before and the odd one trails. Trailing padding isn't returned, since callers skip
        // positions outside the input.
        padBefore = std::max(0, (output - 1) * stride + effective - input) / 2;
    } else {
        // VALID keeps only windows that lie fully inside: input 5, kernel 3, stride 2 gives 2. The
        // input must be at least as long as the dilated kernel.
        output = (input - effective) / stride + 1;
        padBefore = 0;
    }
}

Tensor map(const Tensor& input, float (*f)(float))
{
    Tensor out = input;
    for (float& v : out.data) {
        v = f(v);
    }
    return out;
}

} // namespace

Tensor makeTensor(std::vector<int> shape, float fill)
{
    Tensor t;
    // The elements are counted before the shape is moved away.
    t.data.assign(count(shape), fill);
    t.shape = std::move(shape);
    return t;
}

Tensor randomTensor(std::vector<int> shape, unsigned seed, float low, float high)
{
    Tensor t = makeTensor(std::move(shape));
    // The generator is local and seeded by the caller, so a test sees the same values on each run
    // with the same standard library.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    for (float& v : t.data) {
        v = distribution(random);
    }
    return t;
}

// Gathers: each output element sums the inputs under its window. The kernel isn't flipped, and the
// filter's last dimension must equal the input's channel count. An empty bias counts as zero.
Tensor conv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
              int strideH, int strideW, bool isSame, int dilationH, int dilationW)
{
    const int outChannels = filter.shape[0], kernelH = filter.shape[1], kernelW = filter.shape[2];
    const int inChannels = filter.shape[3];
    int outH, outW, padT, padL;
    window(input.height(), kernelH, strideH, dilationH, isSame, outH, padT);
    window(input.width(), kernelW, strideW, dilationW, isSame, outW, padL);
    Tensor out = makeTensor({1, outH, outW, outChannels});
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            for (int o = 0; o < outChannels; ++o) {
                // The sum runs in double and is narrowed once at the end, which keeps the
                // reference's own rounding well below the test tolerance.
                double sum = bias.empty() ? 0 : bias[std::size_t(o)];
                for (int ky = 0; ky < kernelH; ++ky) {
                    for (int kx = 0; kx < kernelW; ++kx) {
                        const int iy = y * strideH + ky * dilationH - padT;
                        const int ix = x * strideW + kx * dilationW - padL;
                        // Skipping a position outside the input has the same effect as zero
                        // padding.
                        if (iy < 0 || ix < 0 || iy >= input.height() || ix >= input.width()) {
                            continue;
                        }
                        for (int i = 0; i < inChannels; ++i) {
                            sum += double(input.at(iy, ix, i)) *
                                   filter.data[((std::size_t(o) * kernelH + ky) * kernelW + kx) *
                                                   inChannels +
                                               i];
                        }
                    }
                }
                out.at(y, x, o) = float(sum);
            }
        }
    }
    return out;
}

Tensor depthwiseConv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
                       int strideH, int strideW, bool isSame)
{
    const int kernelH = filter.shape[1], kernelW = filter.shape[2], outChannels = filter.shape[3];
    // Must divide evenly and be at least 1, because it is the divisor that maps an output channel
    // back to its input channel. With 3 input and 6 output channels it is 2: outputs 0 and 1 read
    // channel 0, output 5 reads channel 2.
    const int multiplier = outChannels / input.channels();
    int outH, outW, padT, padL;
    window(input.height(), kernelH, strideH, 1, isSame, outH, padT);
    window(input.width(), kernelW, strideW, 1, isSame, outW, padL);
    Tensor out = makeTensor({1, outH, outW, outChannels});
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            for (int o = 0; o < outChannels; ++o) {
                double sum = bias.empty() ? 0 : bias[std::size_t(o)];
                for (int ky = 0; ky < kernelH; ++ky) {
                    for (int kx = 0; kx < kernelW; ++kx) {
                        const int iy = y * strideH + ky - padT, ix = x * strideW + kx - padL;
                        if (iy >= 0 && ix >= 0 && iy < input.height() && ix < input.width()) {
                            // Here the output channel is the fastest filter index, unlike conv2d,
                            // where it is the slowest.
                            sum += double(input.at(iy, ix, o / multiplier)) *
                                   filter.data[(std::size_t(ky) * kernelW + kx) * outChannels + o];
                        }
                    }
                }
                out.at(y, x, o) = float(sum);
            }
        }
    }
    return out;
}

// Scatters instead of gathering: each input element adds a scaled copy of the kernel to the
// output, stride pixels apart. Unlike conv2d, it needs a bias with one entry per output channel.
Tensor transposedConv2d(const Tensor& input, const Tensor& filter, const std::vector<float>& bias,
                        int stride)
{
    const int outChannels = filter.shape[0], kernelH = filter.shape[1], kernelW = filter.shape[2];
    const int outH = input.height() * stride, outW = input.width() * stride;
    // This is the SAME padding of the forward convolution that would map the output back to the
    // input. Input 4, stride 2, kernel 4 gives output 8 and total 6 + 4 - 8 = 2, so 1 is cut off
    // at the start. A kernel shorter than the stride gives 0.
    const int padT = std::max(0, (input.height() - 1) * stride + kernelH - outH) / 2;
    const int padL = std::max(0, (input.width() - 1) * stride + kernelW - outW) / 2;
    Tensor out = makeTensor({1, outH, outW, outChannels});
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            for (int o = 0; o < outChannels; ++o) {
                // The bias goes in first because the loops below only add; an output pixel that no
                // kernel copy reaches keeps just the bias.
                out.at(y, x, o) = bias[std::size_t(o)];
            }
        }
    }
    for (int y = 0; y < input.height(); ++y) {
        for (int x = 0; x < input.width(); ++x) {
            for (int ky = 0; ky < kernelH; ++ky) {
                for (int kx = 0; kx < kernelW; ++kx) {
                    const int oy = y * stride + ky - padT, ox = x * stride + kx - padL;
                    // Parts of a kernel copy that fall into the cropped border are dropped.
                    if (oy < 0 || ox < 0 || oy >= outH || ox >= outW) {
                        continue;
                    }
                    for (int o = 0; o < outChannels; ++o) {
                        for (int i = 0; i < input.channels(); ++i) {
                            out.at(oy, ox, o) +=
                                input.at(y, x, i) *
                                filter.data[((std::size_t(o) * kernelH + ky) * kernelW + kx) *
                                                input.channels() +
                                            i];
                        }
                    }
                }
            }
        }
    }
    return out;
}

Tensor pad(const Tensor& input, int top, int bottom, int left, int right, int front, int back)
{
    // makeTensor fills with zeros, so only the original block has to be copied to its shifted
    // place. The amounts must not be negative.
    Tensor out = makeTensor({1, input.height() + top + bottom, input.width() + left + right,
                             input.channels() + front + back});
    for (int y = 0; y < input.height(); ++y) {
        for (int x = 0; x < input.width(); ++x) {
            for (int c = 0; c < input.channels(); ++c) {
                out.at(y + top, x + left, c + front) = input.at(y, x, c);
            }
        }
    }
    return out;
}

Tensor pool(const Tensor& input, bool isMax, int kernelH, int kernelW, int strideH, int strideW,
            bool isSame)
{
    int outH, outW, padT, padL;
    window(input.height(), kernelH, strideH, 1, isSame, outH, padT);
    window(input.width(), kernelW, strideW, 1, isSame, outW, padL);
    Tensor out = makeTensor({1, outH, outW, input.channels()});
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            for (int c = 0; c < input.channels(); ++c) {
                // The start value lies below the activations a test uses, so the first element in
                // the window replaces it.
                double best = -1e30, sum = 0;
                int n = 0;
                for (int ky = 0; ky < kernelH; ++ky) {
                    for (int kx = 0; kx < kernelW; ++kx) {
                        const int iy = y * strideH + ky - padT, ix = x * strideW + kx - padL;
                        if (iy >= 0 && ix >= 0 && iy < input.height() && ix < input.width()) {
                            best = std::max(best, double(input.at(iy, ix, c)));
                            sum += input.at(iy, ix, c);
                            // Counts only positions inside the input, so padding doesn't dilute an
                            // average: a 3x3 SAME window at stride 1 in the corner of a larger
                            // input divides by 4, not 9. The window arithmetic leaves at least one
                            // such position, so n isn't zero.
                            ++n;
                        }
                    }
                }
                out.at(y, x, c) = float(isMax ? best : sum / n);
            }
        }
    }
    return out;
}

Tensor meanOverSpace(const Tensor& input)
{
    // Keeping rank 4 lets the result serve as the per-channel operand of multiply or add.
    Tensor out = makeTensor({1, 1, 1, input.channels()});
    for (int c = 0; c < input.channels(); ++c) {
        double sum = 0;
        for (int y = 0; y < input.height(); ++y) {
            for (int x = 0; x < input.width(); ++x) {
                sum += input.at(y, x, c);
            }
        }
        out.data[std::size_t(c)] = float(sum / (input.height() * input.width()));
    }
    return out;
}

Tensor resizeBilinearHalfPixel(const Tensor& input, int height, int width)
{
    Tensor out = makeTensor({1, height, width, input.channels()});
    const double scaleY = double(input.height()) / height, scaleX = double(input.width()) / width;
    for (int y = 0; y < height; ++y) {
        // Maps the output pixel's centre into input coordinates. Going from 2 rows to 4, the scale
        // is 0.5: row 0 lands at -0.25 and is clamped to 0, row 1 at 0.25, row 3 at 1.25.
        const double sy = std::max(0.0, (y + 0.5) * scaleY - 0.5);
        const int y0 = std::min(int(std::floor(sy)), input.height() - 1);
        // At the last row both neighbours are the same row, so the blend repeats the edge: row 3
        // above mixes row 1 with itself.
        const int y1 = std::min(y0 + 1, input.height() - 1);
        const double fy = sy - std::floor(sy);
        for (int x = 0; x < width; ++x) {
            const double sx = std::max(0.0, (x + 0.5) * scaleX - 0.5);
            const int x0 = std::min(int(std::floor(sx)), input.width() - 1);
            const int x1 = std::min(x0 + 1, input.width() - 1);
            const double fx = sx - std::floor(sx);
            for (int c = 0; c < input.channels(); ++c) {
                const double top = input.at(y0, x0, c) * (1 - fx) + input.at(y0, x1, c) * fx;
                const double bottom = input.at(y1, x0, c) * (1 - fx) + input.at(y1, x1, c) * fx;
                out.at(y, x, c) = float(top * (1 - fy) + bottom * fy);
            }
        }
    }
    return out;
}

namespace {

Tensor combine(const Tensor& a, const Tensor& b, bool isAdd)
{
    Tensor out = a;
    // Decided by element count alone, not by shape. A smaller b must hold one value per channel of
    // a; a single scalar isn't broadcast unless a has one channel.
    const bool isPerChannel = b.data.size() != a.data.size();
    const std::size_t channels = std::size_t(a.shape.back());
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        // Channels are the innermost dimension, so the remainder is the channel: with 3 channels,
        // element 7 uses b[1].
        const float other = isPerChannel ? b.data[i % channels] : b.data[i];
        out.data[i] = isAdd ? out.data[i] + other : out.data[i] * other;
    }
    return out;
}

} // namespace

Tensor add(const Tensor& a, const Tensor& b)
{
    return combine(a, b, true);
}

Tensor multiply(const Tensor& a, const Tensor& b)
{
    return combine(a, b, false);
}

Tensor relu(const Tensor& input)
{
    return map(input, [](float v) { return std::max(v, 0.0f); });
}

Tensor prelu(const Tensor& input, const std::vector<float>& slopes)
{
    Tensor out = input;
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        const float v = out.data[i];
        // The modulo accepts one shared slope, one per channel or one per element. The list must
        // not be empty.
        out.data[i] = v >= 0 ? v : v * slopes[i % slopes.size()];
    }
    return out;
}

Tensor hardSwish(const Tensor& input)
{
    // Gives 0 up to -3 and v itself from 3 on; in between v = 1 gives 1 * 4 / 6.
    return map(input, [](float v) { return v * std::clamp(v + 3.0f, 0.0f, 6.0f) / 6.0f; });
}

Tensor logistic(const Tensor& input)
{
    return map(input, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
}

// The inputs must be non-empty, agree in each dimension except the axis, and the axis must not be
// negative.
Tensor concatenate(const std::vector<Tensor>& inputs, int axis)
{
    Tensor out;
    out.shape = inputs.front().shape;
    out.shape[std::size_t(axis)] = 0;
    for (const Tensor& t : inputs) {
        out.shape[std::size_t(axis)] += t.shape[std::size_t(axis)];
    }
    std::size_t outer = 1;
    for (int d = 0; d < axis; ++d) {
        outer *= std::size_t(out.shape[std::size_t(d)]);
    }
    for (std::size_t o = 0; o < outer; ++o) {
        for (const Tensor& t : inputs) {
            // One input's contiguous run per outer index. Joining [1, 2, 2, 3] and [1, 2, 2, 1] on
            // axis 3 gives outer = 4 and blocks of 3 and 1, so each pixel gets its 3 values
            // followed by the 1.
            const std::size_t block = t.data.size() / outer;
            out.data.insert(out.data.end(), t.data.begin() + std::ptrdiff_t(o * block),
                            t.data.begin() + std::ptrdiff_t((o + 1) * block));
        }
    }
    return out;
}

} // namespace orvello::vision::testing
