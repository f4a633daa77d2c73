// Compiled with -mavx2: nothing here may be reached on a processor without
// it, and nothing here may instantiate a template or inline function that
// other files also use (the linker could keep this file's AVX2 copy for all),
// hence plain pointers and no standard containers.
#include "imaging/detail/PixelKernelsAvx2.h"

#include <immintrin.h>

namespace orvello::imaging::detail {

namespace {

// The two source pixels of each of the four output pixels from `j`, one
// output pixel per 64-bit lane: picked out of one eight-pixel window where
// the group has one, read tap by tap otherwise.
inline __m256i tapPairs(const std::uint8_t* source, const std::int32_t* index, int j,
                        const std::int32_t* windowStart, const std::uint8_t* windowTaps)
{
    if (windowStart != nullptr && windowStart[j / 4] >= 0) {
        const __m256i window =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * windowStart[j / 4]));
        std::int64_t taps = 0;
        __builtin_memcpy(&taps, windowTaps + 2 * j, 8);
        return _mm256_permutevar8x32_epi32(window, _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(taps)));
    }
    std::int64_t pair[4];
    for (int k = 0; k < 4; ++k) {
        __builtin_memcpy(&pair[k], source + 4 * index[j + k], 8);
    }
    return _mm256_set_epi64x(pair[3], pair[2], pair[1], pair[0]);
}

} // namespace

void resampleRowHorizontallyAvx2(const std::uint8_t* source, std::uint8_t* out, int pixels,
                                 const std::int32_t* index, const std::uint16_t* weight,
                                 const std::uint16_t* lanes, const std::int32_t* windowStart,
                                 const std::uint8_t* windowTaps)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(128);
    int j = 0;
    for (; j + 4 <= pixels; j += 4) {
        const __m256i pairs = tapPairs(source, index, j, windowStart, windowTaps);
        // Per 128-bit half: low = pixels j, j + 2; high = pixels j + 1, j + 3.
        const __m256i even = _mm256_unpacklo_epi8(pairs, zero);
        const __m256i odd = _mm256_unpackhi_epi8(pairs, zero);
        const __m256i weights01 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 * j));
        const __m256i weights23 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 * (j + 2)));
        const __m256i evenProducts =
            _mm256_mullo_epi16(even, _mm256_permute2x128_si256(weights01, weights23, 0x20));
        const __m256i oddProducts =
            _mm256_mullo_epi16(odd, _mm256_permute2x128_si256(weights01, weights23, 0x31));
        // The left and the right source pixel's shares, pixels in order per half.
        const __m256i left = _mm256_unpacklo_epi64(evenProducts, oddProducts);
        const __m256i right = _mm256_unpackhi_epi64(evenProducts, oddProducts);
        const __m256i sum =
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(left, right), half), 8);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, sum), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm256_castsi256_si128(packed));
    }
    for (; j < pixels; ++j) {
        const std::uint8_t* p = source + 4 * index[j];
        const unsigned w = weight[j];
        for (int c = 0; c < 4; ++c) {
            out[4 * j + c] =
                static_cast<std::uint8_t>((p[c] * (256u - w) + p[c + 4] * w + 128u) >> 8);
        }
    }
}

namespace {

// Stores 32 bytes: past the caches when streaming (the whole row must then
// be 32-byte aligned), into them otherwise.
inline void store32(std::uint8_t* out, __m256i value, bool isStreaming)
{
    if (isStreaming) {
        // This store faults on an address that is not 32-byte aligned, so callers check alignment
        // before asking for it.
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), value);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), value);
    }
}

} // namespace

void copyRowAvx2(const std::uint8_t* source, std::uint8_t* out, int bytes, bool isStreaming)
{
    // One check at the start is enough, because steps of 32 bytes keep the alignment. An unaligned
    // row is copied with ordinary stores.
    isStreaming = isStreaming && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
    int i = 0;
    for (; i + 32 <= bytes; i += 32) {
        store32(out + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)),
                isStreaming);
    }
    // Of 100 bytes the loop above copies 96 and this one the last four.
    for (; i < bytes; ++i) {
        out[i] = source[i];
    }
}

void finishStreamingAvx2()
{
    // Streamed stores are weakly ordered. The fence makes them visible before any later store of
    // this thread, such as one that announces the finished rows.
    _mm_sfence();
}

void blendRowsVerticallyAvx2(const std::uint8_t* a, const std::uint8_t* b, int weight,
                             std::uint8_t* out, int bytes, bool isStreaming)
{
    isStreaming = isStreaming && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
    int i = 0;
    // Weights 0 and 256 pass to the plain loop, which then yields a or b unchanged.
    if (weight > 0 && weight < 256) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i wa = _mm256_set1_epi16(static_cast<short>(256 - weight));
        const __m256i wb = _mm256_set1_epi16(static_cast<short>(weight));
        const __m256i half = _mm256_set1_epi16(128);
        for (; i + 32 <= bytes; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            // Bytes are widened by interleaving them with zeros, separately in each 128-bit half.
            // The pack below joins low and high within the same halves, so the bytes return to
            // their places without a permutation.
            const __m256i low = _mm256_add_epi16(
                _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), wa),
                                 _mm256_mullo_epi16(_mm256_unpacklo_epi8(y, zero), wb)),
                half);
            const __m256i high = _mm256_add_epi16(
                _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), wa),
                                 _mm256_mullo_epi16(_mm256_unpackhi_epi8(y, zero), wb)),
                half);
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + i),
                _mm256_packus_epi16(_mm256_srli_epi16(low, 8), _mm256_srli_epi16(high, 8)));
        }
    }
    const unsigned w = static_cast<unsigned>(weight);
    for (; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>((a[i] * (256u - w) + b[i] * w + 128u) >> 8);
    }
}

namespace {

// (in · m + background · (255 − m)) / 255, rounded, on sixteen 16-bit lanes:
// the portable loop's divideBy255.
inline __m256i blendLanes(__m256i in, __m256i background, __m256i mask)
{
    const __m256i inverse = _mm256_sub_epi16(_mm256_set1_epi16(255), mask);
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(in, mask), _mm256_mullo_epi16(background, inverse)),
        _mm256_set1_epi16(128));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_srli_epi16(sum, 8)), 8);
}

// 32 bytes of input, background and mask blended.
inline __m256i blend32(__m256i in, __m256i background, __m256i mask)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low =
        blendLanes(_mm256_unpacklo_epi8(in, zero), _mm256_unpacklo_epi8(background, zero),
                   _mm256_unpacklo_epi8(mask, zero));
    const __m256i high =
        blendLanes(_mm256_unpackhi_epi8(in, zero), _mm256_unpackhi_epi8(background, zero),
                   _mm256_unpackhi_epi8(mask, zero));
    return _mm256_packus_epi16(low, high);
}

} // namespace

int blendRowAvx2(const std::uint8_t* in, const std::uint8_t* background, const std::uint8_t* mask,
                 std::uint8_t* out, int pixels, int channels)
{
    const auto load = [](const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    };
    int x = 0;
    if (channels == 4) {
        // Each 128-bit half spreads its four mask bytes over four pixels' channels.
        const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4,
                                                4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
        for (; x + 8 <= pixels; x += 8) {
            std::int64_t masks = 0;
            __builtin_memcpy(&masks, mask + x, 8);
            const __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi64x(masks), spread);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                                blend32(load(in + 4 * x), load(background + 4 * x), m));
        }
    } else if (channels == 1) {
        for (; x + 32 <= pixels; x += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                blend32(load(in + x), load(background + x), load(mask + x)));
        }
    }
    return x;
}

namespace {

// A colour stage with each number repeated over eight lanes, filled before the pixel loop so that
// the loop does no broadcasting.
struct StageVectors {
    bool isLinear;
    __m256 m[3][3];
    __m256 offset[3];
};

struct RgbVectors {
    __m256 r, g, b;
};

// The portable loop's square root: x times the hardware's reciprocal
// square root estimate.
inline __m256 squareRoot(__m256 x)
{
    // Keeps zero and negative values away from the reciprocal root, where 0 times infinity would
    // give NaN.
    const __m256 positive = _mm256_max_ps(x, _mm256_set1_ps(1e-20f));
    return _mm256_mul_ps(positive, _mm256_rsqrt_ps(positive));
}

// The same operations in the same order as the portable loop (multiply,
// then add: no fused multiply-add), so the same bytes come out.
inline RgbVectors applyStage(const StageVectors& stage, RgbVectors v)
{
    if (stage.isLinear) {
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
        v.r = _mm256_min_ps(_mm256_max_ps(v.r, zero), one);
        v.g = _mm256_min_ps(_mm256_max_ps(v.g, zero), one);
        v.b = _mm256_min_ps(_mm256_max_ps(v.b, zero), one);
        v = {_mm256_mul_ps(v.r, v.r), _mm256_mul_ps(v.g, v.g), _mm256_mul_ps(v.b, v.b)};
    }
    RgbVectors out;
    // The rows go to a separate result because each of them needs the old r, g and b.
    __m256* rows[3] = {&out.r, &out.g, &out.b};
    for (int i = 0; i < 3; ++i) {
        const __m256 inner = _mm256_add_ps(_mm256_mul_ps(stage.m[i][2], v.b), stage.offset[i]);
        const __m256 middle = _mm256_add_ps(_mm256_mul_ps(stage.m[i][1], v.g), inner);
        *rows[i] = _mm256_add_ps(_mm256_mul_ps(stage.m[i][0], v.r), middle);
    }
    if (stage.isLinear) {
        out = {squareRoot(out.r), squareRoot(out.g), squareRoot(out.b)};
    }
    return out;
}

// Takes one byte out of each 32-bit pixel and scales it to 0..1. BGRA read as a little-endian
// integer has blue at shift 0, green at 8 and red at 16.
inline __m256 channelAsFloat(__m256i pixels, int shift)
{
    const __m256i level =
        _mm256_and_si256(_mm256_srli_epi32(pixels, shift), _mm256_set1_epi32(0xFF));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(level), _mm256_set1_ps(1.0f / 255.0f));
}

// Rounded level 0..255, at most alpha.
inline __m256i channelAsLevel(__m256 value, __m256i alpha)
{
    const __m256 top = _mm256_set1_ps(255.0f);
    // Limiting comes before the integer conversion, so the level fits a byte and can be shifted
    // into place without touching its neighbours.
    const __m256 limited =
        _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(value, top), _mm256_setzero_ps()), top);
    return _mm256_min_epi32(_mm256_cvtps_epi32(limited), alpha);
}

} // namespace

int colorRowAvx2(const std::uint8_t* in, std::uint8_t* out, int pixels, const ColorStage* stages,
                 int stageCount)
{
    // Checked before the fixed array is filled. Returning 0 leaves the whole row to the caller.
    if (stageCount > kMostColorStagesAvx2) {
        return 0;
    }
    StageVectors vectors[kMostColorStagesAvx2];
    for (int k = 0; k < stageCount; ++k) {
        vectors[k].isLinear = stages[k].isLinear;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                vectors[k].m[i][j] = _mm256_set1_ps(stages[k].matrix[i][j]);
            }
            vectors[k].offset[i] = _mm256_set1_ps(stages[k].offset[i]);
        }
    }
    int x = 0;
    for (; x + 8 <= pixels; x += 8) {
        // All eight pixels are in registers before the store below, so out may be in.
        const __m256i pixelsIn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
        RgbVectors v{channelAsFloat(pixelsIn, 16), channelAsFloat(pixelsIn, 8),
                     channelAsFloat(pixelsIn, 0)};
        for (int k = 0; k < stageCount; ++k) {
            v = applyStage(vectors[k], v);
        }
        // A logical shift brings in zeros, so an alpha of 200 stays 200 and does not turn
        // negative.
        const __m256i alpha = _mm256_srli_epi32(pixelsIn, 24);
        const __m256i result =
            _mm256_or_si256(_mm256_or_si256(channelAsLevel(v.b, alpha),
                                            _mm256_slli_epi32(channelAsLevel(v.g, alpha), 8)),
                            _mm256_or_si256(_mm256_slli_epi32(channelAsLevel(v.r, alpha), 16),
                                            _mm256_slli_epi32(alpha, 24)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), result);
    }
    // For 19 pixels this is 16; the caller goes on from there.
    return x;
}

} // namespace orvello::imaging::detail
