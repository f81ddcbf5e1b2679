#pragma once
// The two bulk loops of the PCG draw source (rng/pcg.cpp), one build per level
// (simd/level.hpp): the words of many states of the stream side by side, and the first test
// of the ziggurat method for many words at once. Integer work and exact double arithmetic
// element by element: every level gives the same words, deviates and bits.
#include <cstddef>
#include <cstdint>

namespace corvane::simd {

// Declared here, defined in simd/level.hpp: this header is also compiled with wider instruction
// sets, so it includes no header that defines inline functions (std::vector's among them).
enum class Level : int;

// States of the stream in flight.
inline constexpr std::size_t kPcgLanes = 32;
// Words per rectangle test at most.
inline constexpr std::size_t kRectangleWords = 256;

// k steps of the generator are state * mult[k] + increment * sum[k]: the multiplier's k-th
// power and the sum of its powers below k, modulo 2^64.
struct PcgJumps {
    std::uint64_t mult[kPcgLanes + 1];
    std::uint64_t sum[kPcgLanes + 1];
};

struct GeneratorKernels {
    // Writes blocks * kPcgLanes words of the stream from `state` on, as one step after another
    // would give them, and returns the state after them.
    std::uint64_t (*lane_words)(const PcgJumps& jumps, std::uint64_t state, std::uint64_t increment, std::uint32_t* out,
                                std::size_t blocks);
    // For each of n <= kRectangleWords words: the candidate deviate signed_unit(word) *
    // edges[word & 0xFF] (in double, rounded to float) and whether its magnitude lies below
    // edges[(word & 0xFF) + 1], as bit k % 64 of inside[k / 64]; the kRectangleWords / 64 words
    // of inside are cleared first.
    void (*rectangle_test)(const double* edges, const std::uint64_t* words, std::size_t n, float* value,
                           std::uint64_t* inside);
};

// The loops of the level in force.
GeneratorKernels generator_kernels();
// The loops of a level this processor runs (supported(level)).
GeneratorKernels generator_kernels(Level level);

}  // namespace corvane::simd
