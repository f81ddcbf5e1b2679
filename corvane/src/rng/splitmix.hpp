#pragma once
// SplitMix64's two parts: the golden-ratio increment of its state and its output mixer.
// The fixture generator steps through them, and the subfault and ray streams take their
// seeds from the mixer, so both use this one copy.
#include <cstdint>

namespace corvane::rng {

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace corvane::rng
