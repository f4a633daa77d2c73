#include "imaging/detail/PixelKernels.h"

#include "imaging/detail/PixelKernelsAvx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

namespace orvello::imaging::detail {

namespace {

// Rounded division by 255 without a divide, for values up to 255 · 255. For example 255 · 128 =
// 32640 becomes 32768 with the 128 added; its high byte, 128, brings it to 32896, and the shift
// leaves 128.
inline std::uint8_t divideBy255(unsigned value)
{
    value += 128;
    return static_cast<std::uint8_t>((value + (value >> 8)) >> 8);
}

#if CV_SIMD128
inline cv::v_uint16x8 divideBy255(const cv::v_uint16x8& value)
{
    // The largest input, 65025, grows to 65153 here and to 65407 with its high byte added, so
    // 16-bit lanes are wide enough.
    const cv::v_uint16x8 rounded = value + cv::v_setall_u16(128);
    return (rounded + (rounded >> 8)) >> 8;
}

inline cv::v_uint8x16 blendPlane(const cv::v_uint8x16& in, const cv::v_uint8x16& background,
                                 const cv::v_uint8x16& mask, const cv::v_uint8x16& inverse)
{
    // Products of two bytes need 16 bits, so the sixteen pixels are spread over two vectors and
    // packed again at the end. Mask and inverse add up to 255, which keeps each sum within 255 ·
    // 255.
    cv::v_uint16x8 p0, p1, q0, q1;
    cv::v_mul_expand(in, mask, p0, p1);
    cv::v_mul_expand(background, inverse, q0, q1);
    return cv::v_pack(divideBy255(p0 + q0), divideBy255(p1 + q1));
}
#endif

} // namespace

bool hasAvx2()
{
    // Asked once, on the first call. Initialising a local static is thread-safe, so rows rendered
    // in parallel can call this.
    static const bool isSupported = __builtin_cpu_supports("avx2");
    return isSupported;
}

void blendRow(const std::uint8_t* in, const std::uint8_t* background, const std::uint8_t* mask,
              std::uint8_t* out, int pixels, int channels)
{
    int x = 0;
    if (hasAvx2()) {
        x = blendRowAvx2(in, background, mask, out, pixels, channels);
    }
#if CV_SIMD128
    const cv::v_uint8x16 full = cv::v_setall_u8(255);
    if (channels == 4) {
        for (; x + 16 <= pixels; x += 16) {
            cv::v_uint8x16 b, g, r, a, B, G, R, A;
            cv::v_load_deinterleave(in + 4 * x, b, g, r, a);
            cv::v_load_deinterleave(background + 4 * x, B, G, R, A);
            const cv::v_uint8x16 m = cv::v_load(mask + x);
            const cv::v_uint8x16 inverse = full - m;
            cv::v_store_interleave(out + 4 * x, blendPlane(b, B, m, inverse),
                                   blendPlane(g, G, m, inverse), blendPlane(r, R, m, inverse),
                                   blendPlane(a, A, m, inverse));
        }
    } else {
        for (; x + 16 <= pixels; x += 16) {
            const cv::v_uint8x16 m = cv::v_load(mask + x);
            cv::v_store(out + x,
                        blendPlane(cv::v_load(in + x), cv::v_load(background + x), m, full - m));
        }
    }
#endif
    for (; x < pixels; ++x) {
        const unsigned m = mask[x];
        for (int c = 0; c < channels; ++c) {
            const int i = x * channels + c;
            out[i] = divideBy255(in[i] * m + background[i] * (255u - m));
        }
    }
}

namespace {

// Runs of more colour filters than this take the plain path.
constexpr int kMostStages = 8;

struct Rgb {
    float r, g, b;
};

// In linear mode the matrix works on squared values: doubling 0.5 gives 0.25, then 0.5, then a
// root of about 0.707, where doubling the encoded value would give 1.
inline Rgb applyStage(const ColorStage& stage, Rgb v)
{
    if (stage.isLinear) {
        // Limited before squaring, because the square of a negative value would come back
        // positive: -0.2 would turn into 0.04.
        v.r = std::clamp(v.r, 0.0f, 1.0f);
        v.g = std::clamp(v.g, 0.0f, 1.0f);
        v.b = std::clamp(v.b, 0.0f, 1.0f);
        v = {v.r * v.r, v.g * v.g, v.b * v.b};
    }
    const auto& m = stage.matrix;
    Rgb out{m[0][0] * v.r + m[0][1] * v.g + m[0][2] * v.b + stage.offset[0],
            m[1][0] * v.r + m[1][1] * v.g + m[1][2] * v.b + stage.offset[1],
            m[2][0] * v.r + m[2][1] * v.g + m[2][2] * v.b + stage.offset[2]};
    if (stage.isLinear) {
        // Negative matrix entries or offsets can push a sum below zero, where the root would be
        // NaN.
        out = {std::sqrt(std::max(out.r, 0.0f)), std::sqrt(std::max(out.g, 0.0f)),
               std::sqrt(std::max(out.b, 0.0f))};
    }
    return out;
}

// Colour may not exceed alpha. A value of 0.5 is 127.5, rounds to 128, and with an alpha of 100
// ends as 100.
inline std::uint8_t toByte(float value, std::uint8_t alpha)
{
    const int level = static_cast<int>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
    return static_cast<std::uint8_t>(std::min<int>(level, alpha));
}

#if CV_SIMD128
struct RgbVector {
    cv::v_float32x4 r, g, b;
};

// A stage's numbers, each broadcast to every lane once per row.
struct StageVectors {
    bool isLinear;
    cv::v_float32x4 m[3][3];
    cv::v_float32x4 offset[3];
};

StageVectors broadcast(const ColorStage& stage)
{
    StageVectors vectors;
    vectors.isLinear = stage.isLinear;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            vectors.m[i][j] = cv::v_setall_f32(stage.matrix[i][j]);
        }
        vectors.offset[i] = cv::v_setall_f32(stage.offset[i]);
    }
    return vectors;
}

// √x for x >= 0, from the reciprocal square root: the hardware estimate
// (relative error below 4e-4, a tenth of an 8-bit step) where there is one.
inline cv::v_float32x4 squareRoot(const cv::v_float32x4& x)
{
    // The reciprocal root of 0 is infinite and 0 times infinity is NaN, so zero and negative
    // inputs are raised to a tiny value whose root, 1e-10, still rounds to level 0.
    const cv::v_float32x4 positive = cv::v_max(x, cv::v_setall_f32(1e-20f));
#if CV_SSE
    // x · (1 / √x) is √x.
    return positive * cv::v_float32x4(_mm_rsqrt_ps(positive.val));
#else
    return positive * cv::v_invsqrt(positive);
#endif
}

inline RgbVector applyStage(const StageVectors& stage, RgbVector v)
{
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    if (stage.isLinear) {
        const cv::v_float32x4 one = cv::v_setall_f32(1.0f);
        v.r = cv::v_min(cv::v_max(v.r, zero), one);
        v.g = cv::v_min(cv::v_max(v.g, zero), one);
        v.b = cv::v_min(cv::v_max(v.b, zero), one);
        v = {v.r * v.r, v.g * v.g, v.b * v.b};
    }
    const auto row = [&](int i) {
        return cv::v_fma(
            stage.m[i][0], v.r,
            cv::v_fma(stage.m[i][1], v.g, cv::v_fma(stage.m[i][2], v.b, stage.offset[i])));
    };
    // Built apart from v, since each row reads all three old channels.
    RgbVector out{row(0), row(1), row(2)};
    if (stage.isLinear) {
        out = {squareRoot(out.r), squareRoot(out.g), squareRoot(out.b)};
    }
    return out;
}

// Sixteen bytes as four vectors of four floats scaled to 0..1.
inline void toFloats(const cv::v_uint8x16& bytes, cv::v_float32x4 out[4])
{
    cv::v_uint16x8 low, high;
    // Widened from 8 to 16 to 32 bits in pixel order: out[0] holds pixels 0 to 3, out[3] pixels 12
    // to 15. toBytes packs in the same order.
    cv::v_expand(bytes, low, high);
    cv::v_uint32x4 a, b, c, d;
    cv::v_expand(low, a, b);
    cv::v_expand(high, c, d);
    const cv::v_float32x4 scale = cv::v_setall_f32(1.0f / 255.0f);
    out[0] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a)) * scale;
    out[1] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b)) * scale;
    out[2] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(c)) * scale;
    out[3] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(d)) * scale;
}

inline cv::v_uint8x16 toBytes(const cv::v_float32x4 values[4])
{
    const cv::v_float32x4 zero = cv::v_setzero_f32();
    const cv::v_float32x4 top = cv::v_setall_f32(255.0f);
    cv::v_int32x4 levels[4];
    for (int i = 0; i < 4; ++i) {
        // Limited before rounding, so the levels are 0 to 255 and the two narrowing packs below
        // lose nothing.
        levels[i] = cv::v_round(cv::v_min(cv::v_max(values[i] * top, zero), top));
    }
    return cv::v_pack_u(cv::v_pack(levels[0], levels[1]), cv::v_pack(levels[2], levels[3]));
}
#endif

} // namespace

void colorRow(const std::uint8_t* in, std::uint8_t* out, int pixels,
              const std::vector<ColorStage>& stages)
{
    int x = 0;
    if (hasAvx2()) {
        // The result is where the next loop starts. With up to eight stages, 19 pixels give 16
        // here; the 16-pixel loop then has too few left and the plain loop does three.
        x = colorRowAvx2(in, out, pixels, stages.data(), int(stages.size()));
    }
#if CV_SIMD128
    StageVectors vectors[kMostStages];
    // Keeps the filling of vectors inside the array. A longer list is not cut short: the loop
    // condition below then skips the vector path, and the plain loop applies every stage.
    const std::size_t stageCount = std::min(stages.size(), std::size_t(kMostStages));
    for (std::size_t i = 0; i < stageCount; ++i) {
        vectors[i] = broadcast(stages[i]);
    }
    for (; stages.size() <= std::size_t(kMostStages) && x + 16 <= pixels; x += 16) {
        cv::v_uint8x16 b, g, r, a;
        cv::v_load_deinterleave(in + 4 * x, b, g, r, a);
        cv::v_float32x4 red[4], green[4], blue[4];
        toFloats(r, red);
        toFloats(g, green);
        toFloats(b, blue);
        // Four pixels go through the whole chain as floats, so nothing is rounded to bytes between
        // stages.
        for (int group = 0; group < 4; ++group) {
            RgbVector v{red[group], green[group], blue[group]};
            for (std::size_t i = 0; i < stageCount; ++i) {
                v = applyStage(vectors[i], v);
            }
            red[group] = v.r;
            green[group] = v.g;
            blue[group] = v.b;
        }
        // The minimum with a holds each colour at or below its pixel's alpha, as toByte does.
        cv::v_store_interleave(out + 4 * x, cv::v_min(toBytes(blue), a),
                               cv::v_min(toBytes(green), a), cv::v_min(toBytes(red), a), a);
    }
#endif
    for (; x < pixels; ++x) {
        const std::uint8_t* p = in + 4 * x;
        // Bytes are in B, G, R, A order, so red comes from p[2]. The colours are read before q is
        // written, as q may be the same pixel.
        Rgb v{p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
        for (const ColorStage& stage : stages) {
            v = applyStage(stage, v);
        }
        const std::uint8_t alpha = p[3];
        std::uint8_t* q = out + 4 * x;
        q[0] = toByte(v.b, alpha);
        q[1] = toByte(v.g, alpha);
        q[2] = toByte(v.r, alpha);
        q[3] = alpha;
    }
}

void addWindows(HorizontalTaps& taps, int sourcePixels)
{
    constexpr int kWindow = 8;
    const int groups = int(taps.index.size()) / 4;
    taps.windowStart.assign(std::size_t(groups), -1);
    taps.windowTaps.assign(std::size_t(groups) * kWindow, 0);
    for (int group = 0; group < groups; ++group) {
        const std::int32_t* first = taps.index.data() + 4 * group;
        const auto [lowest, highest] = std::minmax_element(first, first + 4);
        if (*highest + 1 - *lowest >= kWindow || *lowest + kWindow > sourcePixels) {
            continue;
        }
        taps.windowStart[std::size_t(group)] = *lowest;
        for (int k = 0; k < 4; ++k) {
            const auto offset = std::uint8_t(first[k] - *lowest);
            taps.windowTaps[std::size_t(group * kWindow + 2 * k)] = offset;
            taps.windowTaps[std::size_t(group * kWindow + 2 * k + 1)] = std::uint8_t(offset + 1);
        }
    }
}

void resampleRowHorizontally(const std::uint8_t* source, std::uint8_t* out, int pixels,
                             int channels, const HorizontalTaps& taps)
{
    const std::int32_t* index = taps.index.data();
    int j = 0;
    if (channels == 4 && hasAvx2()) {
        const bool hasWindows = taps.windowStart.size() * 4 >= std::size_t(pixels / 4 * 4);
        resampleRowHorizontallyAvx2(source, out, pixels, index, taps.weight.data(),
                                    taps.laneWeights.data(),
                                    hasWindows ? taps.windowStart.data() : nullptr,
                                    hasWindows ? taps.windowTaps.data() : nullptr);
        return;
    }
    if (channels == 4) {
#if CV_SIMD128
        const std::uint16_t* lanes = taps.laneWeights.data();
        const cv::v_uint16x8 half = cv::v_setall_u16(128);
        for (; j + 2 <= pixels; j += 2) {
            const cv::v_uint8x16 pairs =
                cv::v_load_halves(source + 4 * index[j], source + 4 * index[j + 1]);
            cv::v_uint16x8 first, second;
            cv::v_expand(pairs, first, second);
            first = cv::v_mul_wrap(first, cv::v_load(lanes + 8 * j));
            second = cv::v_mul_wrap(second, cv::v_load(lanes + 8 * (j + 1)));
            const cv::v_uint16x8 sum =
                (cv::v_combine_low(first, second) + cv::v_combine_high(first, second) + half) >> 8;
            cv::v_store_low(out + 4 * j, cv::v_pack(sum, sum));
        }
#endif
        for (; j < pixels; ++j) {
            const std::uint8_t* p = source + 4 * index[j];
            const unsigned w = taps.weight[j];
            for (int c = 0; c < 4; ++c) {
                out[4 * j + c] =
                    static_cast<std::uint8_t>((p[c] * (256u - w) + p[c + 4] * w + 128u) >> 8);
            }
        }
        return;
    }
    for (; j < pixels; ++j) {
        const std::uint8_t* p = source + index[j];
        const unsigned w = taps.weight[j];
        out[j] = static_cast<std::uint8_t>((p[0] * (256u - w) + p[1] * w + 128u) >> 8);
    }
}

void copyRow(const std::uint8_t* source, std::uint8_t* out, int bytes, bool isStreaming)
{
    if (isStreaming && hasAvx2()) {
        copyRowAvx2(source, out, bytes, true);
    } else if (out != source) {
        // memcpy must not get overlapping ranges, and a row copied onto itself needs no work.
        std::memcpy(out, source, std::size_t(bytes));
    }
}

void finishStreamingStores()
{
    // Without AVX2 copyRow uses memcpy, so there are no streamed stores to wait for.
    if (hasAvx2()) {
        finishStreamingAvx2();
    }
}

void blendRowsVertically(const std::uint8_t* a, const std::uint8_t* b, int weight,
                         std::uint8_t* out, int bytes, bool isStreaming)
{
    // The result is a itself, so b is not read, and nothing is written when the blend is in place.
    if (weight == 0) {
        if (out != a) {
            copyRow(a, out, bytes, isStreaming);
        }
        return;
    }
    if (hasAvx2()) {
        blendRowsVerticallyAvx2(a, b, weight, out, bytes, isStreaming);
        return;
    }
    int i = 0;
#if CV_SIMD128
    // A weight of 256 does not fit a byte lane. It goes to the plain loop, where (b · 256 + 128)
    // >> 8 gives b unchanged.
    if (weight > 0 && weight < 256) {
        const cv::v_uint8x16 wa = cv::v_setall_u8(static_cast<std::uint8_t>(256 - weight));
        const cv::v_uint8x16 wb = cv::v_setall_u8(static_cast<std::uint8_t>(weight));
        const cv::v_uint16x8 half = cv::v_setall_u16(128);
        for (; i + 16 <= bytes; i += 16) {
            cv::v_uint16x8 p0, p1, q0, q1;
            cv::v_mul_expand(cv::v_load(a + i), wa, p0, p1);
            cv::v_mul_expand(cv::v_load(b + i), wb, q0, q1);
            cv::v_store(out + i, cv::v_pack((p0 + q0 + half) >> 8, (p1 + q1 + half) >> 8));
        }
    }
#endif
    const unsigned w = static_cast<unsigned>(weight);
    for (; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>((a[i] * (256u - w) + b[i] * w + 128u) >> 8);
    }
}

} // namespace orvello::imaging::detail
