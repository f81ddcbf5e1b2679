#pragma once
// Runs every vector path at one level for the lifetime of the object (simd/level.hpp).
#include "simd/level.hpp"

namespace corvane::tests {

struct ForcedLevel {
    explicit ForcedLevel(simd::Level level) : previous(simd::force_level(level)) {}
    ~ForcedLevel() { simd::force_level(previous); }
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;
    simd::Level previous;
};

}  // namespace corvane::tests
