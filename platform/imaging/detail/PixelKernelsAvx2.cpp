// Compiled with -mavx2: nothing here may be reached on a processor without
// it, and nothing here may instantiate a template or inline function that
// other files also use (the linker could keep this file's AVX2 copy for all),
// hence plain pointers and no standard containers.
#include "imaging/detail/PixelKernelsAvx2.h"

#include <immintrin.h>

namespace orvello::imaging::detail {

void resampleRowHorizontallyAvx2(const std::uint8_t* source, std::uint8_t* out, int pixels,
                                 const std::int32_t* index, const std::uint16_t* weight,
                                 const std::uint16_t* lanes)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(128);
    int j = 0;
    for (; j + 4 <= pixels; j += 4) {
        // Each 64-bit lane holds the two source pixels of one output pixel.
        std::int64_t pair[4];
        for (int k = 0; k < 4; ++k) {
            __builtin_memcpy(&pair[k], source + 4 * index[j + k], 8);
        }
        const __m256i pairs = _mm256_set_epi64x(pair[3], pair[2], pair[1], pair[0]);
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
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), value);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), value);
    }
}

} // namespace

void copyRowAvx2(const std::uint8_t* source, std::uint8_t* out, int bytes, bool isStreaming)
{
    isStreaming = isStreaming && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
    int i = 0;
    for (; i + 32 <= bytes; i += 32) {
        store32(out + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)),
                isStreaming);
    }
    for (; i < bytes; ++i) {
        out[i] = source[i];
    }
}

void finishStreamingAvx2()
{
    _mm_sfence();
}

void blendRowsVerticallyAvx2(const std::uint8_t* a, const std::uint8_t* b, int weight,
                             std::uint8_t* out, int bytes, bool isStreaming)
{
    isStreaming = isStreaming && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
    int i = 0;
    if (weight > 0 && weight < 256) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i wa = _mm256_set1_epi16(static_cast<short>(256 - weight));
        const __m256i wb = _mm256_set1_epi16(static_cast<short>(weight));
        const __m256i half = _mm256_set1_epi16(128);
        for (; i + 32 <= bytes; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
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

} // namespace orvello::imaging::detail
