// The bulk loops of the generator with AVX-512 instructions (x86-64-v4): the same words and
// deviates as the portable loops (generator.cpp), with the 32-bit rotations, the table
// gathers and the compares one instruction per vector.
#include <immintrin.h>

#include <algorithm>

#include "simd/generator.hpp"
#include "simd/x86/targets.hpp"

namespace corvane::simd {

namespace {

constexpr std::size_t kVectorLanes = 8;
constexpr std::size_t kVectors = kPcgLanes / kVectorLanes;

// The low halves of two vectors of xorshifted states gathered into sixteen 32-bit lanes and
// rotated there.
[[gnu::target(CORVANE_TARGET_X86_64_V4)]] std::uint64_t lane_words(const PcgJumps& jumps, std::uint64_t state,
                                                                   std::uint64_t increment, std::uint32_t* out,
                                                                   std::size_t blocks) {
    __m512i lanes[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        const __m512i mult = _mm512_loadu_si512(jumps.mult + v * kVectorLanes);
        const __m512i sum = _mm512_loadu_si512(jumps.sum + v * kVectorLanes);
        lanes[v] = _mm512_add_epi64(_mm512_mullo_epi64(_mm512_set1_epi64(static_cast<long long>(state)), mult),
                                    _mm512_mullo_epi64(_mm512_set1_epi64(static_cast<long long>(increment)), sum));
    }
    const __m512i jump_mult = _mm512_set1_epi64(static_cast<long long>(jumps.mult[kPcgLanes]));
    const __m512i jump_add = _mm512_set1_epi64(static_cast<long long>(increment * jumps.sum[kPcgLanes]));
    const __m512i low_halves = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t v = 0; v < kVectors; v += 2) {
            const __m512i a = lanes[v];
            const __m512i c = lanes[v + 1];
            const __m512i xa = _mm512_xor_si512(_mm512_srli_epi64(a, 45), _mm512_srli_epi64(a, 27));
            const __m512i xc = _mm512_xor_si512(_mm512_srli_epi64(c, 45), _mm512_srli_epi64(c, 27));
            const __m512i xorshifted = _mm512_permutex2var_epi32(xa, low_halves, xc);
            const __m512i rot =
                _mm512_permutex2var_epi32(_mm512_srli_epi64(a, 59), low_halves, _mm512_srli_epi64(c, 59));
            _mm512_storeu_si512(out + b * kPcgLanes + v * kVectorLanes, _mm512_rorv_epi32(xorshifted, rot));
            lanes[v] = _mm512_add_epi64(_mm512_mullo_epi64(a, jump_mult), jump_add);
            lanes[v + 1] = _mm512_add_epi64(_mm512_mullo_epi64(c, jump_mult), jump_add);
        }
    }
    alignas(64) std::uint64_t first[kVectorLanes];
    _mm512_store_si512(first, lanes[0]);
    return first[0];  // the state after blocks * kPcgLanes steps
}

// Eight words a vector: the fraction read as a double in [-1, 1) (exponent bits of 2, minus 3),
// times its layer's edge, compared in magnitude with the next edge.
[[gnu::target(CORVANE_TARGET_X86_64_V4)]] void rectangle_test(const double* edges, const std::uint64_t* words,
                                                              std::size_t n, float* value, std::uint64_t* inside) {
    std::fill(inside, inside + kRectangleWords / 64, 0);
    const __m512i layer_bits = _mm512_set1_epi64(0xFF);
    const __m512i exponent_two = _mm512_set1_epi64(0x4000000000000000LL);
    const __m512d three = _mm512_set1_pd(3.0);
    const __m512i magnitude_bits = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL);
    const __m512i none = _mm512_setzero_si512();
    std::size_t k = 0;
    for (; k < n; k += 8) {
        // The last vector reads only the words that are there.
        const __mmask8 present = static_cast<__mmask8>(n - k >= 8 ? 0xFF : (1U << (n - k)) - 1U);
        const __m512i b = _mm512_mask_loadu_epi64(none, present, words + k);
        const __m512i i = _mm512_and_si512(b, layer_bits);
        const __m512d u =
            _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(b, 12), exponent_two)), three);
        const __m512d edge = _mm512_i64gather_pd(i, edges, 8);
        const __m512d next_edge = _mm512_i64gather_pd(i, edges + 1, 8);
        const __m512d x = _mm512_mul_pd(u, edge);
        _mm256_mask_storeu_ps(value + k, present, _mm512_cvtpd_ps(x));
        const __m512d magnitude = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(x), magnitude_bits));
        const std::uint64_t bits = _mm512_mask_cmp_pd_mask(present, magnitude, next_edge, _CMP_LT_OQ);
        inside[k / 64] |= bits << (k % 64);
    }
}

}  // namespace

GeneratorKernels avx512_generator_kernels() { return GeneratorKernels{lane_words, rectangle_test}; }

}  // namespace corvane::simd
