// The bulk loops of the generator in GNU vector extensions, compiled at every level the
// processor family has (simd/versions.hpp); x86-64's AVX-512 level has its own build
// (x86/generator_avx512.cpp).
#include "simd/generator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "simd/versions.hpp"

namespace corvane::simd {

#if defined(__x86_64__)
GeneratorKernels avx512_generator_kernels();
#endif

namespace {

constexpr std::size_t kVectorLanes = 8;
constexpr std::size_t kVectors = kPcgLanes / kVectorLanes;

using U64s = std::uint64_t __attribute__((vector_size(8 * kVectorLanes)));
using U32s = std::uint32_t __attribute__((vector_size(4 * kVectorLanes)));

CORVANE_VERSIONED_BODY std::uint64_t lane_words(const PcgJumps& jumps, std::uint64_t state, std::uint64_t increment,
                                                std::uint32_t* out, std::size_t blocks) {
    U64s lanes[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        U64s mult, sum;
        std::memcpy(&mult, jumps.mult + v * kVectorLanes, sizeof mult);
        std::memcpy(&sum, jumps.sum + v * kVectorLanes, sizeof sum);
        lanes[v] = state * mult + increment * sum;
    }
    const std::uint64_t jump_mult = jumps.mult[kPcgLanes];
    const std::uint64_t jump_add = increment * jumps.sum[kPcgLanes];
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t v = 0; v < kVectors; ++v) {
            // The output permutation of each lane: xorshift high, then rotate by the top five bits.
            const U64s s = lanes[v];
            const U64s xorshifted = ((s >> 45) ^ (s >> 27)) & 0xFFFFFFFFU;
            const U64s rot = s >> 59;
            const U64s rotated = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & 0xFFFFFFFFU;
            const U32s words = __builtin_convertvector(rotated, U32s);
            std::memcpy(out + b * kPcgLanes + v * kVectorLanes, &words, sizeof words);
            lanes[v] = lanes[v] * jump_mult + jump_add;
        }
    }
    return lanes[0][0];  // the state after blocks * kPcgLanes steps
}

// The fraction of a word as a double in [-1, 1), as the ziggurat reads it (rng/ziggurat.hpp).
double signed_unit(std::uint64_t word) { return std::bit_cast<double>((word >> 12) | 0x4000000000000000ULL) - 3.0; }

CORVANE_VERSIONED_BODY void rectangle_test(const double* edges, const std::uint64_t* words, std::size_t n, float* value,
                                           std::uint64_t* inside) {
    std::fill(inside, inside + kRectangleWords / 64, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(words[k] & 0xFF);
        const double x = signed_unit(words[k]) * edges[i];
        value[k] = static_cast<float>(x);
        if (std::fabs(x) < edges[i + 1]) inside[k / 64] |= std::uint64_t{1} << (k % 64);
    }
}

GeneratorKernels build_of(Level level) {
    switch (level) {
#if defined(__x86_64__)
        case Level::avx512:
            return avx512_generator_kernels();
        case Level::avx2:
            return GeneratorKernels{EveryLevel<&lane_words>::avx2, EveryLevel<&rectangle_test>::avx2};
#endif
        default:
            return GeneratorKernels{EveryLevel<&lane_words>::baseline, EveryLevel<&rectangle_test>::baseline};
    }
}

}  // namespace

GeneratorKernels generator_kernels(Level level) {
    require_supported(level);
    return build_of(level);
}

// The level in force is always one the processor runs.
GeneratorKernels generator_kernels() { return build_of(level()); }

}  // namespace corvane::simd
