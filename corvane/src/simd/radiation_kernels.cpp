#include "simd/radiation_kernels.hpp"

#include "simd/level.hpp"

namespace corvane::simd {

// One build of the kernels per level, each in its own source compiled for its instruction set
// (CMake builds those of the processor the library is built for).
RadiationKernels portable_radiation_kernels();
#if defined(__x86_64__)
RadiationKernels sse2_radiation_kernels();
RadiationKernels avx_radiation_kernels();
RadiationKernels avx512_radiation_kernels();
#elif defined(__aarch64__)
RadiationKernels neon_radiation_kernels();
#endif

namespace {

RadiationKernels build_of(Level level) {
    switch (level) {
#if defined(__x86_64__)
        case Level::avx512:
            return avx512_radiation_kernels();
        case Level::avx2:  // the 8-float kernels need AVX only
            return avx_radiation_kernels();
        case Level::sse2:
            return sse2_radiation_kernels();
#elif defined(__aarch64__)
        case Level::neon:
            return neon_radiation_kernels();
#endif
        default:
            return portable_radiation_kernels();
    }
}

}  // namespace

RadiationKernels radiation_kernels(Level level) {
    require_supported(level);
    return build_of(level);
}

// The level in force is always one the processor runs.
RadiationKernels radiation_kernels() { return build_of(level()); }

}  // namespace corvane::simd
