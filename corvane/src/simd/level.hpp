#pragma once
// The instruction-set levels the vector code is built for, and the one switch that picks the
// level every vector path runs at: the radiation and spectral kernels, the loops built once per
// level (versions.hpp) and the bulk draws of the generator. At start-up the switch holds the
// widest level the processor runs; tests force each level in turn, since every level gives the
// same bits. The x86-64 levels exist only on x86-64 processors and NEON only on aarch64; the
// portable level, plain C++ compiled for the processor's baseline, runs everywhere.
#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane::simd {

enum class Level : int {
    portable = 0,  // plain C++ at the processor's baseline, scalar kernels
    neon = 1,      // aarch64: 4-float AdvSIMD kernels
    sse2 = 2,      // x86-64 baseline: 4-float kernels
    avx2 = 3,      // x86-64-v3 (AVX2, FMA, BMI1/2): 8-float kernels
    avx512 = 4,    // x86-64-v4 (AVX-512 F, BW, CD, DQ, VL): 16-float kernels
};

std::string_view name(Level level);

// Whether this processor runs code of the level.
bool supported(Level level);

// Stops with corvane::Fatal, naming the level, unless this processor runs it.
void require_supported(Level level);

// The supported levels, narrowest first.
std::vector<Level> supported_levels();

// The level the vector paths run at now.
Level level();

// For tests: run every vector path at `level` from now on, on every thread, and return the
// previous level. A level the processor does not run is refused (corvane::Fatal).
Level force_level(Level level);

// The floats per vector of the kernels of a level (1 for the scalar kernels).
std::size_t kernel_width(Level level);

}  // namespace corvane::simd
